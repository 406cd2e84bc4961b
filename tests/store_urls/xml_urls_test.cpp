/*
 * Tests RewriteXmlUrls on DICOM XML documents, checking the count it returns along with the
 * output. URLs are replaced where they stand and all other bytes are copied as written, including
 * entities. Malformed documents must be refused without touching the output, even when a URL was
 * met before the fault.
 */
#include "store_urls/xml_urls.h"

#include <gtest/gtest.h>

namespace relay::store_urls {
namespace {

constexpr char kStore[] = "https://store.test/v1/projects/p/dicomWeb";
constexpr char kService[] = "http://relay.test/dicomWeb";

// With a count of 0, want is not compared, since the output must then keep its earlier contents.
struct Case {
  std::string in;
  std::string want;
  size_t count;
};

TEST(XmlUrls, RewritesAttributeValuesAndTextsInPlace) {
  // The comment in this shared head names the store's base, so each case that uses it also checks
  // that comments are left alone.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- https://store.test/v1/projects/p/dicomWeb "
      "-->\n<NativeDicomModel xml:space=\"preserve\">";
  const std::string tail = "</NativeDicomModel>\n";
  // The blanks before a URL and the entity &amp; after the base stay as written. References inside
  // the base are decoded for the comparison: &#x68; is "h" and &#47; is a slash, so the third
  // document matches. Its &#47; after the base belongs to the kept remainder and is copied
  // undecoded.
  const Case cases[] = {
      {head +
           "<DicomAttribute tag=\"7FE00010\" vr=\"OB\"><BulkData "
           "uri=\"https://store.test/v1/projects/p/dicomWeb/studies/1/bulk/7FE00010\"/>"
           "</DicomAttribute>" +
           tail,
       head +
           "<DicomAttribute tag=\"7FE00010\" vr=\"OB\"><BulkData "
           "uri=\"http://relay.test/dicomWeb/studies/1/bulk/7FE00010\"/>"
           "</DicomAttribute>" +
           tail,
       1},
      {head +
           "<DicomAttribute tag=\"00081190\" vr=\"UR\"><Value number=\"1\">\n  "
           "https://STORE.test:443/v1/projects/p/dicomWeb/studies/1?a=1&amp;b=2</Value>"
           "</DicomAttribute>" +
           tail,
       head +
           "<DicomAttribute tag=\"00081190\" vr=\"UR\"><Value number=\"1\">\n  "
           "http://relay.test/dicomWeb/studies/1?a=1&amp;b=2</Value></DicomAttribute>" +
           tail,
       1},
      // Character references inside the base, and in the first character.
      {head + "<BulkData uri='&#x68;ttps:&#47;&#47;store.test/v1/projects/p/dicomWeb&#47;x'/>" +
           tail,
       head + "<BulkData uri='http://relay.test/dicomWeb&#47;x'/>" + tail, 1},
      // Elsewhere, in a comment, in CDATA: untouched.
      {head +
           "<Value>https://other.test/v1/projects/p/dicomWeb</Value>"
           "<![CDATA[https://store.test/v1/projects/p/dicomWeb]]>" +
           tail,
       "", 0},
  };
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  for (const Case& c : cases) {
    std::string out = "untouched";
    Result<size_t> n = RewriteXmlUrls(c.in, urls, out);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().message();
    EXPECT_EQ(*n, c.count) << c.in;
    EXPECT_EQ(out, c.count == 0 ? "untouched" : c.want) << c.in;
  }
}

TEST(XmlUrls, DocumentsThatAreNotWellFormedAreErrors) {
  const std::string v = "<Value>https://store.test/v1/projects/p/dicomWeb</Value>";
  const std::string cases[] = {
      "",
      "<A>" + v,
      "<A>" + v + "</B>",
      "<A>" + v + "</A></A>",
      "<A>" + v + "</A><B/>",
      "x<A>" + v + "</A>",
      "<A b=\"1>" + v + "</A>",
      "<A b=1>" + v + "</A>",
      "<A b=\"<\">" + v + "</A>",
      "<A>&bogus;" + v + "</A>",
      "<A>a & b" + v + "</A>",
      "<A><!-- open" + v + "</A>",
      "<A>" + v.substr(0, 30),
  };
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  ASSERT_TRUE(base);
  const UrlRewriter urls(*base, kService);
  for (const std::string& c : cases) {
    std::string out = "untouched";
    Result<size_t> n = RewriteXmlUrls(c, urls, out);
    EXPECT_FALSE(n.ok()) << c;
    EXPECT_EQ(out, "untouched") << c;
  }
}

}  // namespace
}  // namespace relay::store_urls
