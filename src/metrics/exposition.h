#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/histogram.h"

// The Prometheus text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines, then one
// line per sample, "name{label="value",...} value".
namespace relay::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class Type { kCounter, kGauge, kHistogram };

using Labels = std::vector<std::pair<std::string, std::string>>;

// Whether `name` may name a metric ([a-zA-Z_:][a-zA-Z0-9_:]*) or a label ([a-zA-Z_][a-zA-Z0-9_]*,
// not beginning with "__", which is reserved).
bool IsMetricName(std::string_view name);
bool IsLabelName(std::string_view name);

// A label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value);
// A HELP text with backslash and line feed escaped.
void AppendHelp(std::string& out, std::string_view help);
// A sample value: integers as they are, "+Inf", "-Inf", "NaN", otherwise the shortest text that
// reads back as the same double.
void AppendValue(std::string& out, double value);

// `{a="x",b="y"}`, or nothing for no labels.
std::string LabelText(const Labels& labels);

// "# HELP name help\n# TYPE name type\n".
void AppendHeader(std::string& out, std::string_view name, std::string_view help, Type type);
// "name{labels} value\n"; `labels` as LabelText makes it.
void AppendSample(std::string& out, std::string_view name, std::string_view labels, double value);
// The _bucket lines (cumulative, le="+Inf" last), _sum and _count of one histogram series.
void AppendHistogram(std::string& out, std::string_view name, std::string_view labels,
                     const Histogram::Snapshot& snapshot);

}  // namespace relay::metrics
