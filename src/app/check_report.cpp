#include "app/check_report.h"

#include <nlohmann/json.hpp>

#include "app/texts.h"
#include "logger/logger.h"

namespace relay::app {
namespace {

constexpr size_t kMaxExcerptBytes = 300;
constexpr std::string_view kContinuationIndent = "    ";

// `text` on one line (control bytes become blanks), cut at `limit` bytes without splitting a
// UTF-8 sequence.
std::string OneLine(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  if (cut) {
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string out;
  out.reserve(text.size() + 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : ch);
  }
  // Blanks at the end (a body's final line break) go.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (cut) out.append("...");
  return out;
}

}  // namespace

std::string CheckReport::Line(std::string_view mark, std::string_view step,
                              std::string_view detail) {
  std::string line(mark);
  line.append(" ").append(step);
  if (detail.empty()) return line;
  line.append(": ");
  // A cause of several lines (a token service's reply, the configuration's field errors) keeps
  // its lines, indented below the step.
  for (const char ch : detail) {
    line.push_back(ch);
    if (ch == '\n') line.append(kContinuationIndent);
  }
  return line;
}

std::string_view CheckReport::NextStep() {
  return next_ < steps_.size() ? steps_[next_++] : std::string_view();
}

void CheckReport::Passed(std::string_view detail) {
  log::WriteStdoutLine(Line(texts::kCheckPassed, NextStep(), detail) + "\n");
}

void CheckReport::Failed(std::string_view detail) {
  const std::string_view step = NextStep();
  failed_.push_back(step);
  log::WriteStdoutLine(Line(texts::kCheckFailed, step, detail) + "\n");
}

void CheckReport::Warning(std::string_view text) {
  std::string line(texts::kCheckWarning);
  // A warning quotes the file's values as they are: one line whatever they hold.
  line.append(" ").append(OneLine(text, text.size())).append("\n");
  log::WriteStdoutLine(line);
}

int CheckReport::Finish() {
  if (next_ < steps_.size()) {
    std::string detail(texts::kSkippedAfter);
    if (!failed_.empty()) detail.append(failed_.back()).append(texts::kSkippedFailed);
    while (next_ < steps_.size()) {
      log::WriteStdoutLine(Line(texts::kCheckSkipped, NextStep(), detail) + "\n");
    }
  }
  if (failed_.empty()) {
    log::WriteStdoutLine(std::string(texts::kCheckAllPassed) + "\n");
    return 0;
  }
  std::string verdict(texts::kCheckFailedAt);
  for (size_t i = 0; i < failed_.size(); ++i) {
    if (i > 0) verdict.append(", ");
    verdict.append(failed_[i]);
  }
  log::WriteStdoutLine(verdict + "\n");
  return 1;
}

std::string ReplyExcerpt(std::string_view body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_object()) {
    const auto error = document.find("error");
    if (error != document.end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        return OneLine(message->get<std::string>(), kMaxExcerptBytes);
      }
    }
  }
  return OneLine(body, kMaxExcerptBytes);
}

}  // namespace relay::app
