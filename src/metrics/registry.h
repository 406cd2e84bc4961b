#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counter.h"
#include "metrics/exposition.h"
#include "metrics/histogram.h"

namespace relay::metrics {

// The series one process exposes, grouped into families by name. Each series has its labels
// fixed when it is added and keeps its cells for the registry's life, so that the places that
// count hold plain references and touch no lock. Adding (at start-up, or the first time a
// label combination is met) and Exposition take one mutex; counting never does.
//
// Adding a series whose name or labels are not valid names, a name already used with another
// type, or a name and labels already added throws std::invalid_argument: these are mistakes
// in the program, found at start-up.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Counter& AddCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& AddGauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& AddHistogram(std::string_view name, std::string_view help, const Labels& labels,
                          std::vector<double> bounds);
  // A counter or gauge whose value is read when the series is exposed. `read` runs under the
  // registry's mutex (it must not add series) and must be safe on any thread.
  void AddCallback(std::string_view name, std::string_view help, Type type, const Labels& labels,
                   std::function<double()> read);

  // Every family in the order first added, its series in the order added.
  std::string Exposition() const;

 private:
  struct Series;
  struct Family;
  Series& Add(std::string_view name, std::string_view help, Type type, const Labels& labels);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
  std::map<std::string, Family*, std::less<>> by_name_;
};

}  // namespace relay::metrics
