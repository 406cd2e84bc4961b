/*
 * Pins the metrics text byte for byte, from single append functions up to a whole registry page.
 * The first tests hand values straight to the append functions. The registry tests add series,
 * change them through the references the Add calls return, and compare the page or expect
 * std::invalid_argument. The last one updates shared series from many threads and reads them after
 * joining.
 */
#include "metrics/exposition.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/histogram.h"
#include "metrics/registry.h"

namespace relay::metrics {
namespace {

// Tab, carriage return and the UTF-8 bytes pass unchanged. The last value is a backslash, a quote
// and a line feed in a row: each is escaped once, and the backslash of one escape must not be
// escaped again.
TEST(Exposition, LabelValuesEscapeBackslashQuoteAndLineFeedOnly) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tand\rcr", "tab\tand\rcr"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {R"(\"
)",
       R"(\\\"\n)"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLabelValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(Exposition, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  std::string out;
  AppendHeader(out, "x_total", "a \"quoted\" C:\\path\nnext", Type::kCounter);
  EXPECT_EQ(out,
            "# HELP x_total a \"quoted\" C:\\\\path\\nnext\n"
            "# TYPE x_total counter\n");
}

// Whole numbers print without a point, even 1234567890123, but 1e20 takes an exponent. The texts
// are compared, not the numbers, as NaN does not equal itself.
TEST(Exposition, ValuesAreExactIntegersOrShortestRoundTripDoubles) {
  struct Case {
    double value;
    std::string want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1234567890123.0, "1234567890123"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInfLastAndBoundsInclusive) {
  Histogram h({0.5, 1, 5});
  // Bucket by bucket the values split into 2 (0.1, 0.5), 1 (1.0), 2 (1.5, 4.0) and 1 (100.0),
  // which add up to 2, 3, 5 and 6. That 0.5 and 1.0 count under their own bounds shows that a
  // bound is inclusive.
  for (double v : {0.1, 0.5, 1.0, 1.5, 4.0, 100.0}) h.Observe(v);
  std::string out;
  AppendHistogram(out, "d_seconds", "{route=\"x\"}", h.Read());
  EXPECT_EQ(out,
            "d_seconds_bucket{route=\"x\",le=\"0.5\"} 2\n"
            "d_seconds_bucket{route=\"x\",le=\"1\"} 3\n"
            "d_seconds_bucket{route=\"x\",le=\"5\"} 5\n"
            "d_seconds_bucket{route=\"x\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{route=\"x\"} 107.1\n"
            "d_seconds_count{route=\"x\"} 6\n");
}

TEST(Exposition, AHistogramWithoutLabelsGetsLeAlone) {
  Histogram h({1});
  h.Observe(std::numeric_limits<double>::quiet_NaN());  // counted, in +Inf only
  std::string out;
  // One NaN makes the sum NaN for good, since adding to NaN gives NaN; the count still goes up by
  // one.
  AppendHistogram(out, "h", "", h.Read());
  EXPECT_EQ(out, "h_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 1\nh_sum NaN\nh_count 1\n");
}

// Equal bounds are refused like falling ones. Infinity may not be passed, as the +Inf bucket is
// written without being asked for; an empty list is allowed and leaves that bucket alone.
TEST(Exposition, BoundsMustBeFiniteAndAscending) {
  EXPECT_THROW(Histogram({1, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram({2, 1}), std::invalid_argument);
  EXPECT_THROW(Histogram({1, std::numeric_limits<double>::infinity()}), std::invalid_argument);
  EXPECT_NO_THROW(Histogram({}));
}

TEST(Registry, FamiliesGroupTheirSeriesUnderOneHeaderInTheOrderAdded) {
  Registry registry;
  // The references are used after further series have been added, so adding must not move the
  // existing ones.
  Counter& get = registry.AddCounter("req_total", "Requests.", {{"method", "GET"}});
  Gauge& open = registry.AddGauge("open", "Open.");
  // This joins the family opened by the first req_total, so POST prints right after GET although
  // the gauge was added in between.
  Counter& post = registry.AddCounter("req_total", "Requests.", {{"method", "POST"}});
  registry.AddCallback("answer", "Read at scrape.", Type::kGauge, {{"a", "b\"c"}},
                       [] { return 42.5; });
  get.Add(3);
  post.Add();
  open.Add(2);
  open.Decrement();
  EXPECT_EQ(registry.Exposition(),
            "# HELP req_total Requests.\n# TYPE req_total counter\n"
            "req_total{method=\"GET\"} 3\nreq_total{method=\"POST\"} 1\n"
            "# HELP open Open.\n# TYPE open gauge\nopen 1\n"
            "# HELP answer Read at scrape.\n# TYPE answer gauge\nanswer{a=\"b\\\"c\"} 42.5\n");
}

// A name with the same labels is a duplicate, and a known name keeps its type even for new labels.
// A histogram may not bring its own le label, because its bucket lines carry one already.
TEST(Registry, MistakesInNamesTypesAndDuplicatesAreRefused) {
  Registry registry;
  registry.AddCounter("a_total", "A.", {{"k", "v"}});
  EXPECT_THROW(registry.AddCounter("a_total", "A.", {{"k", "v"}}), std::invalid_argument);
  EXPECT_THROW(registry.AddGauge("a_total", "A.", {{"k", "w"}}), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("1abc", "x"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("a-b", "x"), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("ok", "x", {{"__reserved", "v"}}), std::invalid_argument);
  EXPECT_THROW(registry.AddCounter("ok", "x", {{"bad-label", "v"}}), std::invalid_argument);
  EXPECT_THROW(registry.AddHistogram("h", "x", {{"le", "1"}}, {1}), std::invalid_argument);
  EXPECT_NO_THROW(registry.AddCounter("name:with_colons_total", "x"));
  // The gauge refused above had this same name and label, so a refused call must leave nothing
  // behind that blocks a later one.
  EXPECT_NO_THROW(registry.AddCounter("a_total", "A.", {{"k", "w"}}));
}

TEST(Registry, CountsFromManyThreadsAddUpExactly) {
  Registry registry;
  Counter& counter = registry.AddCounter("c_total", "C.");
  Gauge& gauge = registry.AddGauge("g", "G.");
  Histogram& histogram = registry.AddHistogram("h", "H.", {}, {0.5});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        gauge.Increment();
        // Even rounds land in the 0.5 bucket, odd ones only in +Inf, 80000 each over all threads.
        // Both values and their sums are exact in binary, so the total does not depend on the
        // order of the additions: 80000 * 1.25 = 100000.
        histogram.Observe(i % 2 == 0 ? 0.25 : 1.0);
      }
      // Each thread takes back 10000 of its 20000, which leaves 80000 over eight threads.
      for (int i = 0; i < kEach / 2; ++i) gauge.Decrement();
    });
  }
  // The totals are exact only once every thread has finished, so the reads must come after the
  // joins.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(gauge.Value(), int64_t{kThreads} * kEach / 2);
  const Histogram::Snapshot snapshot = histogram.Read();
  EXPECT_EQ(snapshot.cumulative, (std::vector<uint64_t>{kThreads * kEach / 2, kThreads * kEach}));
  EXPECT_DOUBLE_EQ(snapshot.sum, kThreads * kEach / 2 * 1.25);
}

}  // namespace
}  // namespace relay::metrics
