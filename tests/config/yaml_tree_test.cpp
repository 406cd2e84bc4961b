/*
 * Exercises ParseYamlDocument, which turns YAML text into a tree of Value nodes: a mapping holds
 * its pairs in entries, a list holds items, and a scalar carries a kind and its text. MustParse
 * supplies the tree where parsing should succeed, and Get finds a key in one mapping. The tests of
 * refused input call the parser directly, since they need the error message.
 */
#include "config/yaml_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace relay::config {
namespace {

using Kind = Value::Kind;

// Returns a pointer into the mapping, so the tree must outlive it, or null when the key is
// missing. Keys are stored in lower case, so they must be asked for that way.
const Value* Get(const Value& mapping, const std::string& key) {
  for (const auto& [k, v] : mapping.entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Records a failure and returns an empty mapping, because a function that returns a value can't
// use ASSERT.
Value MustParse(const std::string& text) {
  Result<Value> got = ParseYamlDocument(text);
  if (!got.ok()) ADD_FAILURE() << text << ": " << got.error().message();
  return got.ok() ? std::move(got).value() : Value::Mapping();
}

TEST(ParseYamlDocument, KeysAreLowerCasedAtEveryDepthAndInsideLists) {
  const Value top = MustParse("Server:\n  PORT: 1\nList:\n  - Name: A\n    Inner: {DEEP: x}\n");
  ASSERT_EQ(top.kind, Kind::kMapping);
  const Value* server = Get(top, "server");
  // Has to be fatal, since the next check dereferences the pointer.
  ASSERT_NE(server, nullptr);
  ASSERT_NE(Get(*server, "port"), nullptr);
  const Value* list = Get(top, "list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 1u);
  const Value& element = list->items[0];
  ASSERT_NE(Get(element, "name"), nullptr);
  EXPECT_EQ(Get(element, "name")->text, "A");  // values keep their case
  ASSERT_NE(Get(element, "inner"), nullptr);
  EXPECT_NE(Get(*Get(element, "inner"), "deep"), nullptr);
}

// Spellings that differ in case fold into one entry and the last value wins, here 3. Repeating a
// key in the same spelling is an error instead, as the table of refused documents shows.
TEST(ParseYamlDocument, KeysDifferingOnlyInCaseKeepTheLaterValue) {
  const Value top = MustParse("Port: 1\nport: 2\nPORT: 3\n");
  ASSERT_EQ(top.entries.size(), 1u);
  EXPECT_EQ(Get(top, "port")->integer, 3);
}

// Quotes and tags override what the text looks like: '8080' and !!str 12 are text, and !!float 3
// is a float. A null has empty text even when written as ~, and an unknown tag leaves text.
TEST(ParseYamlDocument, QuotedAndTaggedScalars) {
  const Value top = MustParse(
      "a: 8080\nb: '8080'\nc: \"true\"\nd: !!str 12\ne: !!float 3\nf: ~\ng:\nh: 'null'\n"
      "i: !custom 5\nj: |\n  line\n");
  struct Case {
    const char* key;
    Kind kind;
    const char* text;
  } cases[] = {
      {"a", Kind::kInt, "8080"},    {"b", Kind::kText, "8080"}, {"c", Kind::kText, "true"},
      {"d", Kind::kText, "12"},     {"e", Kind::kFloat, "3"},   {"f", Kind::kNull, ""},
      {"g", Kind::kNull, ""},       {"h", Kind::kText, "null"}, {"i", Kind::kText, "5"},
      {"j", Kind::kText, "line\n"},
  };
  for (const auto& c : cases) {
    const Value* v = Get(top, c.key);
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->kind, c.kind) << c.key;
    EXPECT_EQ(v->text, c.text) << c.key;
  }
}

// An alias may also point at an earlier element of the same list, as *x does.
TEST(ParseYamlDocument, AliasesCopyTheAnchoredValue) {
  const Value top = MustParse("base: &b {port: 1}\nserver: *b\nlist: [&x 5, *x]\n");
  EXPECT_EQ(Get(*Get(top, "server"), "port")->integer, 1);
  ASSERT_EQ(Get(top, "list")->items.size(), 2u);
  EXPECT_EQ(Get(top, "list")->items[1].integer, 5);
}

// A null at the top level counts as an empty mapping, whereas a top-level list is refused.
TEST(ParseYamlDocument, EmptyDocumentsAreEmptyMappings) {
  for (const char* text : {"", "\n\n", "# only a comment", "~", "null", "---\n...\n"}) {
    const Value top = MustParse(text);
    EXPECT_EQ(top.kind, Kind::kMapping) << text;
    EXPECT_TRUE(top.entries.empty()) << text;
  }
}

TEST(ParseYamlDocument, LaterDocumentsAreCheckedButIgnored) {
  // The "..." line ends the second document, so "c" may start a third without "---".
  const Value top = MustParse("a: 1\n---\nb: 2\n...\n# end\nc: 3\n");
  EXPECT_NE(Get(top, "a"), nullptr);
  EXPECT_EQ(Get(top, "b"), nullptr);
  // A syntax error in a later document still fails the whole parse.
  EXPECT_FALSE(ParseYamlDocument("a: 1\n---\nb: [\n").ok());
}

// Lines and columns count from 1. In {a: 1, "a": 2} the second key begins at column 8, and its
// quotes don't make it a different key.
TEST(ParseYamlDocument, Refused) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"a: [1, 2\nb: 3\n", "yaml-cpp: error at line 2, column 2: end of sequence flow not found"},
      {"- a\n",
       "yaml-cpp: error at line 1, column 1: the top level of the document is not a mapping"},
      {"a: 1\na: 2\n",
       "yaml-cpp: error at line 2, column 1: mapping key \"a\" already defined at line 1"},
      {"{a: 1, \"a\": 2}",
       "yaml-cpp: error at line 1, column 8: mapping key \"a\" already defined at line 1"},
      {"? [a]\n: 1\n", "yaml-cpp: error at line 1, column 3: a mapping key must be a scalar"},
      {"a: !!bool yes\n", "yaml-cpp: error at line 1, column 4: invalid !!bool value \"yes\""},
      {"a: &x {b: *x}\n",
       "yaml-cpp: error at line 1, column 11: alias *x is used inside the node it names"},
      {"{a: 1}\nb: 2\n",
       "yaml-cpp: error at line 2, column 1: content after the end of the document (a new document "
       "must start with ---)"},
      {"a: *nowhere\n",
       "yaml-cpp: error at line 1, column 4: the referenced anchor is not defined"},
  };
  for (const auto& c : cases) {
    Result<Value> got = ParseYamlDocument(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

TEST(ParseYamlDocument, ExpansionAndNestingAreBounded) {
  // Nine levels of ten aliases each would expand to a billion nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the previous one ten times: a1 stands for 100 scalars and a2 for 1000, while
  // the text grows by just one short line. The limit therefore has to count expanded nodes, not
  // input size.
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", " : "") + prev;
    bomb += "]\n";
  }
  Result<Value> got = ParseYamlDocument(bomb);
  ASSERT_FALSE(got.ok());
  // Only the fixed part of the message is matched, so the limit can change without touching this
  // test.
  EXPECT_NE(got.error().message().find("expands to more than"), std::string::npos)
      << got.error().message();

  const std::string deep = "a: " + std::string(450, '[') + std::string(450, ']');
  got = ParseYamlDocument(deep);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("nests deeper than"), std::string::npos)
      << got.error().message();

  // Aliases that each stack a deep list on the one before cannot build an endless depth.
  std::string chain = "a0: &a0 " + std::string(300, '[') + std::string(300, ']') + "\n";
  // Each step wraps 300 more brackets around the previous anchor, so a1 is 600 deep and a2 900,
  // though no line opens more than 300 itself. Depth has to be counted through aliases to catch
  // this.
  for (int i = 1; i <= 2; ++i) {
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(300, '[') +
             "*a" + std::to_string(i - 1) + std::string(300, ']') + "\n";
  }
  got = ParseYamlDocument(chain);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("nests deeper than"), std::string::npos)
      << got.error().message();
}

}  // namespace
}  // namespace relay::config
