/*
 * Owns the metric families and their series and renders them as one text. The Add functions take
 * the mutex and go through the private Add, which checks the request, finds or makes the family
 * and appends an empty series; the caller then puts in the cell or function that supplies the
 * value. Exposition walks the same structures under the same mutex. Families and series sit behind
 * unique_ptr, so the references handed out stay valid while the vectors grow.
 */
#include "metrics/registry.h"

#include <stdexcept>
#include <utility>

namespace relay::metrics {

// One line, or one histogram, of a family. The Add functions fill just one of the four sources,
// and Exposition picks the output form by which one is set.
struct Registry::Series {
  std::string labels;  // as LabelText renders them
  std::unique_ptr<Counter> counter;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<Histogram> histogram;
  std::function<double()> read;
};

struct Registry::Family {
  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<std::unique_ptr<Series>> series;
};

// Defined here because destroying the unique_ptr members needs the complete Series and Family
// types, which the header only declares.
Registry::Registry() = default;
Registry::~Registry() = default;

Registry::Series& Registry::Add(std::string_view name, std::string_view help, Type type,
                                const Labels& labels) {
  if (!IsMetricName(name)) {
    throw std::invalid_argument("invalid metric name \"" + std::string(name) + "\"");
  }
  for (const auto& [label, value] : labels) {
    // AppendHistogram writes its own le label on the bucket lines, so a histogram may not bring
    // another.
    if (!IsLabelName(label) || (type == Type::kHistogram && label == "le")) {
      throw std::invalid_argument("invalid label name \"" + label + "\" on " + std::string(name));
    }
  }
  std::string text = LabelText(labels);
  // Called with mu_ held.
  auto found = by_name_.find(name);
  Family* family = nullptr;
  if (found == by_name_.end()) {
    auto made = std::make_unique<Family>();
    made->name = std::string(name);
    made->help = std::string(help);
    made->type = type;
    family = made.get();
    families_.push_back(std::move(made));
    // The map holds a plain pointer to the family that families_ owns; moving the unique_ptr into
    // the vector did not move the family itself.
    by_name_.emplace(family->name, family);
  } else {
    family = found->second;
    // For a known name the first help text stays in force; a different one passed later is
    // ignored.
    if (family->type != type) {
      throw std::invalid_argument("metric " + std::string(name) + " added with two types");
    }
    for (const auto& series : family->series) {
      // Rendered label text identifies a series within its family, so the comparison covers both
      // names and values. A family made just above has no series to clash with.
      if (series->labels == text) {
        throw std::invalid_argument("metric " + std::string(name) + text + " added twice");
      }
    }
  }
  auto series = std::make_unique<Series>();
  series->labels = std::move(text);
  family->series.push_back(std::move(series));
  return *family->series.back();
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help, const Labels& labels) {
  // Held until the cell is in place, so that Exposition cannot meet a series without a source.
  std::lock_guard lock(mu_);
  Series& series = Add(name, help, Type::kCounter, labels);
  series.counter = std::make_unique<Counter>();
  return *series.counter;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Series& series = Add(name, help, Type::kGauge, labels);
  series.gauge = std::make_unique<Gauge>();
  return *series.gauge;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  const Labels& labels, std::vector<double> bounds) {
  // Built before the series is added: bad bounds throw here and leave the registry unchanged, and
  // the allocation stays outside the lock.
  auto histogram = std::make_unique<Histogram>(std::move(bounds));
  std::lock_guard lock(mu_);
  Series& series = Add(name, help, Type::kHistogram, labels);
  series.histogram = std::move(histogram);
  return *series.histogram;
}

void Registry::AddCallback(std::string_view name, std::string_view help, Type type,
                           const Labels& labels, std::function<double()> read) {
  // A histogram needs buckets, which a single number cannot supply, and an empty function would
  // throw when Exposition called it.
  if (type == Type::kHistogram || !read) {
    throw std::invalid_argument("a callback series is a counter or a gauge with a function");
  }
  std::lock_guard lock(mu_);
  Series& series = Add(name, help, type, labels);
  series.read = std::move(read);
}

std::string Registry::Exposition() const {
  std::string out;
  out.reserve(16 * 1024);
  std::lock_guard lock(mu_);
  for (const auto& family : families_) {
    AppendHeader(out, family->name, family->help, family->type);
    for (const auto& series : family->series) {
      if (series->histogram) {
        AppendHistogram(out, family->name, series->labels, series->histogram->Read());
      } else if (series->counter) {
        AppendSample(out, family->name, series->labels,
                     static_cast<double>(series->counter->Value()));
      } else if (series->gauge) {
        AppendSample(out, family->name, series->labels,
                     static_cast<double>(series->gauge->Value()));
      } else {
        // No cell is set, so this is a callback series, whose function AddCallback has checked to
        // be non-empty.
        AppendSample(out, family->name, series->labels, series->read());
      }
    }
  }
  return out;
}

}  // namespace relay::metrics
