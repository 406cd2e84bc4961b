/*
 * Turns YAML text into one Value tree from the events yaml-cpp sends while parsing. A start event
 * opens a frame on a stack, an end event closes it, and each finished node goes through Complete,
 * which hands it to the frame on top or, with none open, makes it the root if it belongs to the
 * first document. Node and depth limits are checked as the tree grows. Later documents are parsed
 * and checked but not kept. Problems are thrown as exceptions, which ParseYamlDocument turns into
 * an Error.
 */
#include "config/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/quote.h"
#include "config/core_schema.h"
#include "config/texts.h"

namespace relay::config {

namespace {

// Aliases can make a small file expand into a huge or endlessly deep tree; real
// configuration files stay far below both limits.
constexpr size_t kMaxNodes = 1'000'000;
constexpr size_t kMaxDepth = 400;

// What the !! shorthand expands to by default: !!int arrives as this prefix plus int.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Keys are not counted: {a: 1} gives 2, the mapping and its value.
size_t CountNodes(const Value& v) {
  size_t n = 1;
  for (const auto& item : v.items) n += CountNodes(item);
  for (const auto& [key, item] : v.entries) n += CountNodes(item);
  return n;
}

// A scalar is 1 deep, [[1]] is 3.
size_t Depth(const Value& v) {
  size_t below = 0;
  for (const auto& item : v.items) below = std::max(below, Depth(item));
  for (const auto& [key, item] : v.entries) below = std::max(below, Depth(item));
  return below + 1;
}

// Throws the parser's own exception type, so the message gives the position in the same form as
// for a syntax error.
[[noreturn]] void Fail(const YAML::Mark& mark, const std::string& message) {
  throw YAML::ParserException(mark, message);
}

// Line `line` (0-based) of `text`, split at "\n".
std::string_view LineAt(std::string_view text, int line) {
  size_t start = 0;
  for (int i = 0; i < line; ++i) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  const size_t end = text.find('\n', start);
  std::string_view out = text.substr(start, end == std::string_view::npos ? end : end - start);
  if (out.ends_with('\r')) out.remove_suffix(1);
  return out;
}

// The marker must stand alone or be followed by a blank: "--- a" counts, "---a" does not.
bool IsMarker(std::string_view line, std::string_view marker) {
  if (!line.starts_with(marker)) return false;
  const std::string_view rest = line.substr(marker.size());
  return rest.empty() || rest[0] == ' ' || rest[0] == '\t';
}

bool IsBlankOrComment(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  return first == std::string_view::npos || line[first] == '#';
}

// A document after the first must begin with "---", or follow a "..." that ended the one
// before it. The reader accepts a bare second document anywhere, which would let trailing
// garbage after the first document pass unnoticed.
bool StartsLegally(std::string_view text, const YAML::Mark& mark) {
  if (IsMarker(LineAt(text, mark.line), "---")) return true;
  for (int line = mark.line - 1; line >= 0; --line) {
    const std::string_view l = LineAt(text, line);
    if (IsBlankOrComment(l)) continue;
    return IsMarker(l, "...");
  }
  return false;
}

class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view source) : source_(source) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    ++documents_;
    if (documents_ > 1 && !StartsLegally(source_, mark)) {
      Fail(mark, std::string(texts::kContentAfterEnd));
    }
    // Anchors hold only within their own document. nodes_ is not reset, so the node limit covers
    // the whole text.
    anchors_.clear();
    anchor_names_.clear();
  }

  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Complete(Value::Null(), mark, anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    // An anchor is recorded only once its node is complete, so an alias met inside that node, as
    // in &a [*a], finds nothing here.
    if (it == anchors_.end()) {
      Fail(mark, std::string(texts::kAliasPrefix)
                     .append(anchor_names_[anchor])
                     .append(texts::kAliasInsideItself));
    }
    // Both limits are checked before the subtree is copied, so an oversized expansion stops before
    // it takes the memory.
    if (stack_.size() + it->second.depth > kMaxDepth) Fail(mark, DepthMessage());
    Count(it->second.nodes, mark);
    Complete(it->second.value, mark, YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Complete(Typed(mark, tag, value), mark, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value /*style*/) override {
    Open(Value::List(), mark, anchor);
  }

  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& /*tag*/, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value /*style*/) override {
    Open(Value::Mapping(), mark, anchor);
  }

  void OnMapEnd() override { Close(); }

  // Comes just before the event of the node it names; NameAnchor then ties the name to that node's
  // id.
  void OnAnchor(const YAML::Mark& /*mark*/, const std::string& name) override {
    pending_anchor_name_ = name;
  }

  // The first document's top level, which must be a mapping (or nothing at all).
  Value TakeTopLevel() {
    if (!root_ || root_->kind == Value::Kind::kNull) return Value::Mapping();
    if (root_->kind != Value::Kind::kMapping) {
      Fail(root_mark_, std::string(texts::kTopLevelNotMapping));
    }
    // This moves the tree out of root_, so take the result once, after the last document.
    return std::move(*root_);
  }

 private:
  // Size and depth are kept with the copy so that an alias can be checked without walking the tree
  // again.
  struct Anchored {
    Value value;
    size_t nodes = 0;
    size_t depth = 0;
  };

  struct Frame {
    Value value;
    YAML::Mark mark;
    YAML::anchor_t anchor = YAML::NullAnchor;
    std::optional<std::string> key;   // a mapping's key still waiting for its value
    std::map<std::string, int> seen;  // a mapping's keys as written, with their lines
  };

  static std::string DepthMessage() {
    return std::string(texts::kNestsDeeperPrefix)
        .append(std::to_string(kMaxDepth))
        .append(texts::kLevels);
  }

  Value Typed(const YAML::Mark& mark, const std::string& tag, const std::string& raw) {
    // yaml-cpp gives an unquoted scalar without a tag the tag "?", and its type then follows from
    // its text.
    if (tag == "?") return ResolvePlainScalar(raw);
    if (std::string_view(tag).starts_with(kCoreTagPrefix)) {
      const std::string_view type = std::string_view(tag).substr(kCoreTagPrefix.size());
      std::optional<Value> v = ResolveTaggedScalar(type, raw);
      if (!v)
        Fail(mark, std::string(texts::kInvalidTagPrefix)
                       .append(type)
                       .append(texts::kInvalidTagValue)
                       .append(Quote(raw)));
      return std::move(*v);
    }
    // Quoted scalars ("!") and any other tag: the text as written.
    return Value::Text(raw);
  }

  void Count(size_t n, const YAML::Mark& mark) {
    nodes_ += n;
    if (nodes_ > kMaxNodes) {
      Fail(mark, std::string(texts::kExpandsPrefix)
                     .append(std::to_string(kMaxNodes))
                     .append(texts::kNodes));
    }
  }

  // Checking at the start of a node stops a large one while it is still being read. The anchor is
  // named now so that an alias inside the node can be reported by name.
  void Open(Value v, const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (stack_.size() + 1 > kMaxDepth) Fail(mark, DepthMessage());
    Count(1, mark);
    NameAnchor(anchor);
    stack_.push_back(Frame{std::move(v), mark, anchor, std::nullopt, {}});
  }

  void Close() {
    if (stack_.empty()) return;
    // The frame is popped before Complete runs, which must find the parent on top of the stack.
    // counted skips the checks Open already made.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Complete(std::move(frame.value), frame.mark, frame.anchor, /*counted=*/true);
  }

  void NameAnchor(YAML::anchor_t anchor) {
    if (anchor == YAML::NullAnchor) return;
    anchor_names_[anchor] = pending_anchor_name_;
  }

  void Complete(Value v, const YAML::Mark& mark, YAML::anchor_t anchor, bool counted = false) {
    if (!counted) {
      if (stack_.size() + 1 > kMaxDepth) Fail(mark, DepthMessage());
      // An uncounted list or mapping comes from an alias, and OnAlias has already counted its
      // nodes.
      if (v.IsScalar()) Count(1, mark);
      NameAnchor(anchor);
    }
    if (anchor != YAML::NullAnchor) {
      // The stored copy counts towards the limit too: &a [1, 2] costs 3 nodes when read and 3 more
      // here. It must be made before v is moved into its parent.
      const size_t nodes = CountNodes(v);
      Count(nodes, mark);
      anchors_[anchor] = Anchored{v, nodes, Depth(v)};
    }
    if (stack_.empty()) {
      if (documents_ == 1) {
        root_ = std::move(v);
        root_mark_ = mark;
      }
      return;
    }
    Frame& parent = stack_.back();
    if (parent.value.kind == Value::Kind::kList) {
      parent.value.items.push_back(std::move(v));
      return;
    }
    // A mapping's nodes arrive in turn as key and value; with no key waiting, this one is the key.
    if (!parent.key) {
      if (!v.IsScalar()) Fail(mark, std::string(texts::kKeyNotScalar));
      // Keys are compared as written: a second port fails here, while Port and port both pass and
      // meet in the lower-cased search below.
      if (const auto it = parent.seen.find(v.text); it != parent.seen.end()) {
        Fail(mark, std::string(texts::kDuplicateKeyPrefix)
                       .append(Quote(v.text))
                       .append(texts::kAlreadyDefinedAt)
                       .append(std::to_string(it->second + 1)));
      }
      parent.seen.emplace(v.text, mark.line);
      parent.key = AsciiLower(v.text);
      return;
    }
    std::string key = std::move(*parent.key);
    parent.key.reset();
    auto& entries = parent.value.entries;
    const auto same = std::find_if(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.first == key; });
    // After Port: 1 and port: 2 the entry keeps its first place and holds 2.
    if (same != entries.end()) {
      same->second = std::move(v);
    } else {
      entries.emplace_back(std::move(key), std::move(v));
    }
  }

  std::string_view source_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::map<YAML::anchor_t, std::string> anchor_names_;
  std::string pending_anchor_name_;
  std::optional<Value> root_;
  YAML::Mark root_mark_;
  int documents_ = 0;
  size_t nodes_ = 0;
};

}  // namespace

Result<Value> ParseYamlDocument(std::string_view text) {
  std::istringstream in{std::string(text)};
  try {
    YAML::Parser parser(in);
    TreeBuilder builder(text);
    // Reads to the end of the text, so an error in a later document fails the whole file.
    while (parser.HandleNextDocument(builder)) {
    }
    return builder.TakeTopLevel();
  } catch (const YAML::Exception& e) {
    // The message includes the line and column. This handler must come first, since
    // YAML::Exception is itself a std::exception.
    return Error(e.what());
  } catch (const std::exception& e) {
    // Out of memory and the like: still a clear failure of this file.
    return Error(std::string(texts::kCannotRead) + e.what());
  }
}

}  // namespace relay::config
