#include "config/nearest_key.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace relay::config {

namespace {

constexpr size_t kMaxCompared = 64;

std::string_view Parent(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(0, dot);
}

std::string_view Leaf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool IsSeparator(char c) { return c == '_' || c == '-'; }

std::string Squashed(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (!IsSeparator(c)) out.push_back(c);
  }
  return out;
}

std::vector<std::string_view> Words(std::string_view name) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || IsSeparator(name[i])) {
      if (i > start) words.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return words;
}

// The words of one name are the leading or the trailing words of the other, which has more.
bool WordsAtAnEnd(std::string_view a, std::string_view b) {
  std::vector<std::string_view> shorter = Words(a);
  std::vector<std::string_view> longer = Words(b);
  if (shorter.size() > longer.size()) std::swap(shorter, longer);
  if (shorter.empty() || shorter.size() == longer.size()) return false;
  return std::equal(shorter.begin(), shorter.end(), longer.begin()) ||
         std::equal(shorter.rbegin(), shorter.rend(), longer.rbegin());
}

// Edits allowed between two leaves: about one in four characters, and always one.
size_t EditLimit(std::string_view a, std::string_view b) {
  return std::max<size_t>(1, std::max(a.size(), b.size()) / 4);
}

// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`; SIZE_MAX when
// either is longer than a key name can sensibly be.
size_t EditDistance(std::string_view a, std::string_view b) {
  if (a.size() > kMaxCompared || b.size() > kMaxCompared) {
    return std::numeric_limits<size_t>::max();
  }
  // Three rows of the optimal-string-alignment table: two back, one back, this one.
  std::vector<size_t> two(b.size() + 1);
  std::vector<size_t> one(b.size() + 1);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) one[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = one[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({one[j] + 1, row[j - 1] + 1, replace});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], two[j - 2] + 1);
      }
    }
    std::swap(two, one);
    std::swap(one, row);
  }
  return one[b.size()];
}

}  // namespace

std::optional<std::string> NearestKey(std::string_view unknown,
                                      const std::vector<std::string>& known) {
  const std::string_view parent = Parent(unknown);
  const std::string_view leaf = Leaf(unknown);
  const std::string squashed = Squashed(leaf);
  // (distance, another section) of the best so far; lower is better.
  std::optional<std::tuple<size_t, bool>> best_score;
  const std::string* best = nullptr;
  const std::string* by_words = nullptr;
  size_t by_words_count = 0;
  for (const std::string& candidate : known) {
    if (candidate == unknown) continue;
    const bool same_section = Parent(candidate) == parent;
    const std::string_view other = Leaf(candidate);
    std::optional<size_t> distance;
    if (!squashed.empty() && Squashed(other) == squashed) {
      distance = 0;
    } else if (same_section) {
      if (const size_t d = EditDistance(leaf, other); d <= EditLimit(leaf, other)) {
        distance = d;
      } else if (WordsAtAnEnd(leaf, other)) {
        if (by_words_count++ == 0) by_words = &candidate;
      }
    }
    if (!distance) continue;
    const std::tuple<size_t, bool> score{*distance, !same_section};
    if (!best_score || score < *best_score) {
      best_score = score;
      best = &candidate;
    }
  }
  if (best != nullptr) return *best;
  if (by_words_count == 1) return *by_words;
  return std::nullopt;
}

}  // namespace relay::config
