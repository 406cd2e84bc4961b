/*
 * Checks how environment variables are laid over the values of a YAML document. Effective runs the
 * chain that most cases share: it parses the text, flattens the tree into dotted keys and applies
 * a lookup that FakeEnv builds from a map, so the real environment plays no part. Texts reduces
 * the outcome to keys and texts for comparison.
 */
#include "config/env_overlay.h"

#include <gtest/gtest.h>

#include <map>

#include "config/yaml_tree.h"

namespace relay::config {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // The closure owns the map. An unset name gives nullopt, which stays distinct from a variable
  // set to "".
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Settings Effective(const std::string& yaml, std::map<std::string, std::string> vars) {
  Result<Value> doc = ParseYamlDocument(yaml);
  // ASSERT_TRUE needs a void function, so a parse failure is only recorded here and an empty
  // mapping lets the run go on.
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return ApplyEnvironment(FlattenKeys(doc.ok() ? *doc : Value::Mapping()), FakeEnv(vars));
}

std::map<std::string, std::string> Texts(const Settings& s) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : s) out.emplace(k, v.text);
  return out;
}

TEST(EnvVarName, Table) {
  EXPECT_EQ(EnvVarName("google.project_id"), "GOOGLE_PROJECT_ID");
  EXPECT_EQ(EnvVarName("allowed_origins"), "ALLOWED_ORIGINS");
  EXPECT_EQ(EnvVarName("a.b.c"), "A_B_C");
}

// A list is a leaf, so the "b" inside it gets no path. Keys come out sorted, not in document
// order.
TEST(FlattenKeys, PathsToEveryNonMappingValue) {
  const Settings s = Effective(
      "server: {port: 1, tls: {}}\nlist: [a, {b: 1}]\nempty:\n\"x.y\": 2\nx: {z: 3}\n", {});
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // The null "empty" has a key but no value; the empty mapping "server.tls" has neither.
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "server.port", "x.y", "x.z"}));
}

// A variable replaces a key's value but can't add a key, and an empty one counts as unset. A
// variable naming a section hides the keys below it unless they have their own: with B and B_D
// set, b.c disappears and b.d becomes "own".
TEST(ApplyEnvironment, Table) {
  struct Case {
    const char* name;
    const char* yaml;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"file values", "a: 1\nb: {c: x}", {}, {{"a", "1"}, {"b.c", "x"}}},
      {"own variable", "a: 1", {{"A", "2"}}, {{"a", "2"}}},
      {"variable for a missing key", "a: 1", {{"B", "2"}}, {{"a", "1"}}},
      {"empty variable", "a: 1", {{"A", ""}}, {{"a", "1"}}},
      {"null with a variable", "a: ~", {{"A", "v"}}, {{"a", "v"}}},
      {"null without one", "a: ~", {}, {}},
      {"section variable", "b: {c: x, d: y}", {{"B", "s"}, {"B_D", "own"}}, {{"b.d", "own"}}},
      {"any enclosing section", "b: {c: {d: x}}", {{"B_C", "s"}}, {}},
      {"a section variable names the section, not a prefix",
       "bb: {c: x}",
       {{"B", "s"}},
       {{"bb.c", "x"}}},
      {"section variable for a top-level key has no effect", "b: x", {{"B_X", "s"}}, {{"b", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Texts(Effective(c.yaml, c.env)), c.want) << c.name;
  }
}

TEST(ApplyEnvironment, VariableValuesAreText) {
  const Settings s = Effective("a: 1", {{"A", "7"}});
  ASSERT_EQ(s.count("a"), 1u);
  EXPECT_EQ(s.at("a").kind, Value::Kind::kText);
}

TEST(ProcessEnvironment, NamesThatCannotBeVariables) {
  EXPECT_FALSE(ProcessEnvironment("PATH=").has_value());
  // The explicit length keeps the NUL inside the name; a plain literal would end at "PA".
  EXPECT_FALSE(ProcessEnvironment(std::string("PA\0TH", 5)).has_value());
}

}  // namespace
}  // namespace relay::config
