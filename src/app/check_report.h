#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace relay::app {

// The steps of --check as they are printed: "<mark> <step>: <detail>", one line each, written
// to standard output as soon as the step ends, then the verdict. The steps are reported in the
// order given at construction.
class CheckReport {
 public:
  explicit CheckReport(std::span<const std::string_view> steps) : steps_(steps) {}

  // The outcome of the next step.
  void Passed(std::string_view detail);
  void Failed(std::string_view detail);
  // Something found on the way that fails no step (a configuration warning).
  void Warning(std::string_view text);

  // Reports the steps not reached as skipped (naming the step that failed), then prints the
  // verdict ("check passed", or "check failed: " and the failed steps) and returns the exit
  // status: 0 when no step failed, 1 otherwise.
  int Finish();

  // One printed line, without its newline; each line break of `detail` is followed by an
  // indent.
  static std::string Line(std::string_view mark, std::string_view step, std::string_view detail);

 private:
  std::string_view NextStep();

  std::span<const std::string_view> steps_;
  size_t next_ = 0;
  std::vector<std::string_view> failed_;
};

// A store reply's body as a step detail: the "error.message" of a Google error reply when there
// is one, else the start of the body; on one line, at most a few hundred bytes.
std::string ReplyExcerpt(std::string_view body);

}  // namespace relay::app
