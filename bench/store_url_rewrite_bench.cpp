// Cost of rewriting the store's URLs in one reply: a 200 KB metadata reply (identity and gzip)
// and a 512 KB frame reply whose part names the store.
#include <benchmark/benchmark.h>

#include <string>

#include "store_urls/gzip_codec.h"
#include "store_urls/reply_body.h"
#include "store_urls/url_base.h"

namespace {

using relay::store_urls::BodyRewrite;
using relay::store_urls::RewriteReplyBody;
using relay::store_urls::UrlBase;
using relay::store_urls::UrlRewriter;

constexpr char kStore[] =
    "https://healthcare.googleapis.com/v1/projects/p/locations/l/datasets/d/dicomStores/s/"
    "dicomWeb";

// About 200 KB of series metadata, a RetrieveURL and a BulkDataURI on `base` in every item.
std::string Metadata(const std::string& base = kStore) {
  std::string out = "[";
  for (int i = 0; out.size() < 200 * 1024; ++i) {
    if (i > 0) out += ",";
    const std::string uid = "1.2.826.0.1.3680043.8.498.2." + std::to_string(i);
    out +=
        R"({"00080018":{"vr":"UI","Value":[")" + uid +
        R"("]},"00080020":{"vr":"DA","Value":["20240101"]},"00100010":{"vr":"PN","Value":[{"Alphabetic":"DOE^JOHN"}]},)"
        R"("00081190":{"vr":"UR","Value":[")" +
        base + "/studies/1.2.3/series/1.2.3.4/instances/" + uid +
        R"("]},"00280010":{"vr":"US","Value":[512]},"7FE00010":{"vr":"OW","BulkDataURI":")" + base +
        "/studies/1.2.3/series/1.2.3.4/instances/" + uid + R"(/bulk/7FE00010"}})";
  }
  return out + "]";
}

std::string Frame() {
  std::string out =
      "--b0\r\nContent-Type: application/octet-stream\r\nContent-Location: " + std::string(kStore) +
      "/studies/1/series/2/instances/3/frames/1\r\n\r\n";
  for (uint32_t x = 1; out.size() < 512 * 1024; x = x * 1103515245 + 12345) {
    out.push_back(static_cast<char>(x >> 24));
  }
  return out + "\r\n--b0--\r\n";
}

void Run(benchmark::State& state, const std::string& body, const char* type, const char* encoding) {
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  for (auto _ : state) {
    const UrlRewriter urls(*base, "https://viewer.example.org/dicomWeb");
    BodyRewrite r = RewriteReplyBody(body, type, encoding, urls, uint64_t{1} << 30);
    if (!r.body) state.SkipWithError("not rewritten");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Metadata200KB(benchmark::State& state) {
  static const std::string body = Metadata();
  Run(state, body, "application/dicom+json", "");
}
BENCHMARK(BM_Metadata200KB);

void BM_Metadata200KBGzip(benchmark::State& state) {
  static const std::string body = *relay::store_urls::GzipWhole(Metadata());
  Run(state, body, "application/dicom+json", "gzip");
}
BENCHMARK(BM_Metadata200KBGzip);

// The same metadata naming another base (as a reply already rewritten would): read whole when
// a reason is wanted for a malformed body, passed over by the quick refusal when it is not.
void NoStoreUrls(benchmark::State& state, bool explain) {
  static const std::string body = Metadata("https://viewer.example.org/dicomWeb");
  const std::optional<UrlBase> base = UrlBase::Parse(kStore);
  for (auto _ : state) {
    const UrlRewriter urls(*base, "https://viewer.example.org/dicomWeb");
    BodyRewrite r =
        RewriteReplyBody(body, "application/dicom+json", "", urls, uint64_t{1} << 30, explain);
    if (r.body) state.SkipWithError("rewritten");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_Metadata200KBNoStoreUrlsRead(benchmark::State& state) { NoStoreUrls(state, true); }
BENCHMARK(BM_Metadata200KBNoStoreUrlsRead);

void BM_Metadata200KBNoStoreUrlsPassedOver(benchmark::State& state) { NoStoreUrls(state, false); }
BENCHMARK(BM_Metadata200KBNoStoreUrlsPassedOver);

void BM_Frame512KB(benchmark::State& state) {
  static const std::string body = Frame();
  Run(state, body, "multipart/related; type=\"application/octet-stream\"; boundary=b0", "");
}
BENCHMARK(BM_Frame512KB);

}  // namespace

BENCHMARK_MAIN();
