/*
 * Pins down when a URL counts as lying on the store's base and what replaces it. UrlBase::Parse
 * turns a configured address into a base or refuses it; UrlRewriter then swaps that base for the
 * service's address and keeps the rest of the URL. An empty optional from Rewrite means the URL is
 * not the store's and stays as it is.
 */
#include "store_urls/url_base.h"

#include <gtest/gtest.h>

namespace relay::store_urls {
namespace {

constexpr char kStore[] =
    "https://healthcare.googleapis.com/v1/projects/p/locations/l/datasets/d/dicomStores/s/"
    "dicomWeb";
constexpr char kService[] = "http://relay.test:8080/dicomWeb";
constexpr char kPath[] = "/v1/projects/p/locations/l/datasets/d/dicomStores/s/dicomWeb";

struct Case {
  std::string url;
  std::optional<std::string> want;
};

TEST(UrlRewriter, RewritesOnlyUrlsOnTheStoresBase) {
  const std::string h = "healthcare.googleapis.com";
  const std::string svc = kService;
  // Scheme and host compare without regard to case and the port compares as a number, so ":0443"
  // equals the https default. The path compares exactly, and the base must be followed by the end,
  // a slash, "?" or "#": "dicomWebX" is another resource. A user name before the host also rules a
  // URL out.
  const Case cases[] = {
      {"https://" + h + kPath + "/studies/1.2/series/3/instances/4/bulk/7FE00010",
       svc + "/studies/1.2/series/3/instances/4/bulk/7FE00010"},
      {"https://" + h + ":443" + kPath + "/studies/1", svc + "/studies/1"},
      {"https://" + h + ":0443" + kPath + "/studies/1", svc + "/studies/1"},
      {"HTTPS://HealthCare.GoogleAPIs.COM" + std::string(kPath) + "/studies", svc + "/studies"},
      {"https://" + h + kPath, svc},
      {"https://" + h + kPath + "?x=1", svc + "?x=1"},
      {"https://" + h + kPath + "#f", svc + "#f"},
      // Not the store's: scheme, port, host, path, letter case of the path, a longer last segment.
      {"http://" + h + kPath + "/studies", std::nullopt},
      {"https://" + h + ":8443" + kPath + "/studies", std::nullopt},
      {"https://example.org" + std::string(kPath) + "/studies", std::nullopt},
      {"https://" + h + ".example.org" + kPath, std::nullopt},
      {"https://user@" + h + kPath + "/studies", std::nullopt},
      {"https://" + h + "/v1/projects/p/locations/l/datasets/d/dicomStores/s2/dicomWeb/studies",
       std::nullopt},
      {"https://" + h + "/V1/projects/p/locations/l/datasets/d/dicomStores/s/dicomWeb",
       std::nullopt},
      {"https://" + h + kPath + "X/studies", std::nullopt},
      {"https://" + h, std::nullopt},
      {"1.2.840.10008.1.2", std::nullopt},
      {"", std::nullopt},
  };
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  for (const Case& c : cases) EXPECT_EQ(urls.Rewrite(c.url), c.want) << c.url;
}

TEST(UrlRewriter, DefaultPortOfPlainHttpAndAnExplicitPortInTheBase) {
  // The explicit port 80 is the default for http and the trailing slash is dropped, so this base
  // also matches URLs that have neither.
  const std::optional<UrlBase> plain = UrlBase::Parse("http://Store.Test:80/dicom-web/");
  ASSERT_TRUE(plain);
  const UrlRewriter a(*plain, "https://svc/dicomWeb");
  EXPECT_EQ(a.Rewrite("http://store.test/dicom-web/studies"), "https://svc/dicomWeb/studies");
  EXPECT_EQ(a.Rewrite("http://store.test:80/dicom-web"), "https://svc/dicomWeb");
  EXPECT_EQ(a.Rewrite("http://store.test:8080/dicom-web"), std::nullopt);

  const std::optional<UrlBase> ported = UrlBase::Parse("https://[::1]:8443/dw");
  ASSERT_TRUE(ported);
  const UrlRewriter b(*ported, "http://svc/dicomWeb");
  // The bracketed IPv6 host contains colons of its own; only the one after the bracket starts the
  // port. Without a port the URL means 443, which is not 8443.
  EXPECT_EQ(b.Rewrite("https://[::1]:8443/dw/studies"), "http://svc/dicomWeb/studies");
  EXPECT_EQ(b.Rewrite("https://[::1]/dw/studies"), std::nullopt);
}

TEST(UrlBase, TheLiteralRunIsTheLongestStretchOfThePathWithoutEscapableBytes) {
  // Slashes, quotes, backslashes and control characters end a run, because a document may write
  // them escaped. Of the two eight-letter runs in the second case, "projects" and "dicomWeb", the
  // first wins. In the third the runs are ab, c, defgh, e and f. A path with no such bytes gives
  // an empty run.
  const std::pair<std::string, std::string> cases[] = {
      {kStore, "dicomStores"},
      {"https://h/v1/projects/p/dicomWeb", "projects"},
      {"https://h/ab/c\\\"defgh/e\tf", "defgh"},
      {"https://h/", ""},
      {"https://h", ""},
  };
  for (const auto& [url, run] : cases) {
    const std::optional<UrlBase> base = UrlBase::Parse(url);
    ASSERT_TRUE(base) << url;
    EXPECT_EQ(base->literal_run(), run) << url;
  }
}

TEST(UrlBase, RefusesWhatCannotBeABase) {
  // In order: nothing at all, no scheme, a scheme other than http or https, an empty host, a port
  // that is not a number, a query, and an IPv6 host without its closing bracket.
  for (const char* url : {"", "healthcare.googleapis.com/v1", "ftp://host/x", "https:///x",
                          "https://host:ab/x", "https://host/x?q=1", "https://[::1/x"}) {
    EXPECT_FALSE(UrlBase::Parse(url)) << url;
  }
}

}  // namespace
}  // namespace relay::store_urls
