/*
 * Turns metric names, labels and numbers into exposition text, each Append function adding to the
 * end of the caller's string. A family's header goes first, then its samples; labels arrive
 * already rendered by LabelText, so they are escaped once, when a series is added, and reused at
 * each scrape. A histogram is spread over several samples, with its bounds written by AppendValue
 * as le labels. Nothing here keeps state between calls.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace relay::metrics {
namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// `labels` with one more label appended (the histogram's le).
std::string WithLe(std::string_view labels, std::string_view le) {
  std::string out;
  out.reserve(labels.size() + le.size() + 8);
  if (labels.empty()) {
    out.append("{le=\"");
  } else {
    // `labels` ends in a closing brace, which is dropped so that le joins the same list: {a="x"}
    // with 0.5 becomes {a="x",le="0.5"}. `le` needs no escaping, since it is a number from
    // AppendValue or the literal +Inf.
    out.append(labels.substr(0, labels.size() - 1)).append(",le=\"");
  }
  out.append(le).append("\"}");
  return out;
}

}  // namespace

bool IsMetricName(std::string_view name) {
  if (name.empty() || !(NameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!NameChar(c) && c != ':') return false;
  }
  return true;
}

bool IsLabelName(std::string_view name) {
  if (name.empty() || !NameStart(name[0]) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!NameChar(c)) return false;
  }
  return true;
}

void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

// Double quotes stay as they are, because a HELP text is not enclosed in quotes but runs to the
// end of its line; a raw line feed would cut it short.
void AppendHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char text[64];
  std::to_chars_result written{};
  // Whole numbers below 2^53 are exact as integers: counters read as counts, not "1e+06".
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // NaN and the infinities have returned above, and the bound keeps the value well within
    // int64_t, so the cast is defined. A million comes out as 1000000 and negative zero as 0.
    written = std::to_chars(text, text + sizeof text, static_cast<int64_t>(value));
  } else {
    written = std::to_chars(text, text + sizeof text, value);
  }
  // to_chars writes no terminating zero, so written.ptr marks the end of the text.
  out.append(text, written.ptr);
}

std::string LabelText(const Labels& labels) {
  std::string out;
  if (labels.empty()) return out;
  out.push_back('{');
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(labels[i].first).append("=\"");
    AppendLabelValue(out, labels[i].second);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out.append("# HELP ").append(name).push_back(' ');
  AppendHelp(out, help);
  out.append("\n# TYPE ").append(name).push_back(' ');
  out.append(TypeName(type)).push_back('\n');
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out.append(name).append(labels).push_back(' ');
  AppendValue(out, value);
  out.push_back('\n');
}

void AppendHistogram(std::string& out, std::string_view name, std::string_view labels,
                     const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  // `cumulative` is one longer than `bounds`; the loop leaves its last count for the +Inf line
  // below, which therefore shows the same number as _count.
  for (size_t i = 0; i < snapshot.bounds.size(); ++i) {
    std::string le;
    AppendValue(le, snapshot.bounds[i]);
    AppendSample(out, bucket, WithLe(labels, le), static_cast<double>(snapshot.cumulative[i]));
  }
  AppendSample(out, bucket, WithLe(labels, "+Inf"), static_cast<double>(snapshot.count()));
  AppendSample(out, std::string(name) + "_sum", labels, snapshot.sum);
  AppendSample(out, std::string(name) + "_count", labels, static_cast<double>(snapshot.count()));
}

}  // namespace relay::metrics
