/*
 * Tests Load from the search for a file to the finished Config: reading the YAML, converting
 * values, applying environment variables and wording failures. Load takes no arguments, so a test
 * steers it through the working directory, the environment and files in a ScratchDir. Many tests
 * are tables whose rows write a file, call Load and compare either fields or the whole error
 * message. The directory and the environment belong to the process, so tests must not run side by
 * side in it, and a variable set for one row must be gone before the next.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/scratch_dir.h"

namespace relay::config {
namespace {

using testing::ConfigVariables;
using testing::ScopedEnv;
using testing::ScratchDir;

// The prefixes tell two stages apart. kParse starts the message for a file that cannot be read as
// a YAML mapping, kUnmarshal the one for well-formed YAML whose values do not suit their fields.
constexpr std::string_view kUnmarshal = "failed to unmarshal config: ";
constexpr std::string_view kParse = "failed to read config file: While parsing config: ";

// An inherited SERVER_PORT would change what these tests read, so the fixture hands the variable
// names to env_ before a test body runs.
class LoadTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ScopedEnv env_{ConfigVariables()};
};

// One failure line, formatted as Load reports a single conversion failure.
std::string OneFailure(const std::string& line) {
  // A string_view cannot be joined to a literal with +, hence the std::string.
  return std::string(kUnmarshal) + "1 error(s) decoding:\n\n* " + line;
}

// The directory counts before the name: config/ is searched first, then the working directory.
// Within one directory json comes before yaml, toml before yml, and the bare name after
// config.env. The extension does not select a format, so the .ini, .env and .props files hold YAML
// too. Files that compete in a row hold different ports, and the port read tells which file won.
TEST_F(LoadTest, SearchOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path -> content
    std::vector<std::string> dirs;             // paths that are directories
    int64_t want_port;
  } cases[] = {
      {"config dir before working dir",
       {{"config/config.yaml", "server: {port: 1}"}, {"config.yaml", "server: {port: 2}"}},
       {},
       1},
      {"json before yaml, read as YAML",
       {{"config/config.json", R"({"server": {"port": 3}})"},
        {"config/config.yaml", "server: {port: 4}"}},
       {},
       3},
      {"directory order beats name order",
       {{"config/config.ini", "server: {port: 5}"}, {"config.json", "server: {port: 6}"}},
       {},
       5},
      {"bare name last in its directory",
       {{"config/config", "server: {port: 7}"}, {"config/config.env", "server: {port: 8}"}},
       {},
       8},
      {"bare name before the working directory",
       {{"config/config", "server: {port: 9}"}, {"config.json", "server: {port: 10}"}},
       {},
       9},
      {"a directory with a config name is skipped",
       {{"config/config.dotenv", "server: {port: 11}"}},
       {"config/config.json", "config/config.yaml"},
       11},
      {"working directory alone", {{"config.props", "server: {port: 12}"}}, {}, 12},
      {"toml before yaml",
       {{"config.toml", "server: {port: 13}"}, {"config.yml", "server: {port: 14}"}},
       {},
       13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, because a file left by an earlier row could win the search.
    ScratchDir dir;
    for (const auto& d : c.dirs) dir.MakeDir(d);
    for (const auto& [path, content] : c.files) dir.Write(path, content);
    Result<Config> got = Load();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->server.port, c.want_port);
  }
}

// config.json ranks before config.yaml, so the search meets the dangling link first, and port 21
// proves that it went past it.
TEST_F(LoadTest, SymbolicLinksAreFollowed) {
  dir_.Write("real/settings.txt", "server: {port: 21}");
  // A relative target is resolved from the directory that holds the link, here config/, hence the
  // leading "..".
  dir_.Symlink("../real/settings.txt", "config/config.yaml");
  // A dangling link counts as missing, so the search goes on.
  dir_.Symlink("nowhere", "config/config.json");
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.port, 21);
}

TEST_F(LoadTest, NotFoundNamesTheAbsoluteDirectories) {
  dir_.MakeDir("config");  // the bare name "config" in the working directory is this directory
  Result<Config> got = Load();
  ASSERT_FALSE(got.ok());
  const std::string cwd = dir_.path().string();
  // The directories appear in search order, separated by a blank inside the brackets.
  EXPECT_EQ(got.error().message(),
            "failed to read config file: Config File \"config\" Not Found in \"[" + cwd +
                "/config " + cwd + "]\"");
}

// $PWD counts only if it is absolute and leads to the current directory. The third case is
// absolute but names the parent of real, and the fourth is relative, so both fall back to the real
// path.
TEST_F(LoadTest, WorkingDirectoryKeepsTheLinkedPathFromPwd) {
  dir_.MakeDir("real/sub");
  dir_.Symlink("real", "link");
  // The system reports the working directory as real/sub, with links resolved. Only $PWD can carry
  // the spelling through the link.
  std::filesystem::current_path(dir_.path() / "real/sub");
  const std::string linked = (dir_.path() / "link/sub").string();

  struct Case {
    std::string pwd;
    std::string want_dir;
  } cases[] = {
      // $PWD names the working directory through the link: it is kept, cleaned.
      {linked, linked},
      {dir_.path().string() + "/link/./sub/", linked},
      // A stale or relative $PWD is not trusted.
      {dir_.path().string(), (dir_.path() / "real/sub").string()},
      {"link/sub", (dir_.path() / "real/sub").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pwd);
    env_.Set("PWD", c.pwd);
    Result<Config> got = Load();
    // No config file exists here, so the load has to fail, and its message reveals which directory
    // was searched.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "failed to read config file: Config File \"config\" Not Found in \"[" + c.want_dir +
                  "/config " + c.want_dir + "]\"");
  }
}

// A lone ~ is YAML's null and --- opens a document without content; both count as an empty
// mapping, not as a wrong top-level type. Only fields whose default is zero or empty are checked.
// Others start differently, such as server.http2, which is true when absent.
TEST_F(LoadTest, EmptyDocumentsGiveZeroValues) {
  for (const char* content : {"", "# nothing here\n", "~\n", "---\n", "{}"}) {
    SCOPED_TRACE(content);
    dir_.Write("config/config.yaml", content);
    Result<Config> got = Load();
    ASSERT_TRUE(got.ok()) << got.error().message();
    const Config& c = *got;
    EXPECT_EQ(c.server.port, 0);
    EXPECT_EQ(c.server.read_timeout_seconds, 0);
    EXPECT_EQ(c.server.write_timeout_seconds, 0);
    EXPECT_EQ(c.server.idle_timeout_seconds, 0);
    EXPECT_EQ(c.log_level, "");
    EXPECT_EQ(c.google.project_id, "");
    EXPECT_EQ(c.google.credentials_path, "");
    EXPECT_TRUE(c.allowed_origins.empty());
  }
}

// Neighbouring fields get different values, such as 30, 31 and 32 for the time-outs, so a value
// that lands in the wrong field shows. http2 is set to false because its default is true, and a
// key that was never read would otherwise go unnoticed.
TEST_F(LoadTest, EveryFieldFromTheFile) {
  dir_.Write("config/config.yaml", R"(
server:
  port: 8080
  read_timeout_seconds: 30
  write_timeout_seconds: 31
  idle_timeout_seconds: 32
  threads: 4
  max_request_body_bytes: 1024
  max_response_body_bytes: 2048
  tls_cert_file: /tls/chain.pem
  tls_key_file: /tls/key.pem
  http2: false
log_level: debug
google:
  project_id: proj
  location: us-central1
  dataset: ds
  dicom_store: store
  credentials_path: /secrets/key.json
  api_endpoint: https://127.0.0.1:8443
  ca_file: /etc/ca.pem
  request_timeout_seconds: 90
allowed_origins:
  - http://localhost:3000
  - https://viewer.example
)");
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Config& c = *got;
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.read_timeout_seconds, 30);
  EXPECT_EQ(c.server.write_timeout_seconds, 31);
  EXPECT_EQ(c.server.idle_timeout_seconds, 32);
  EXPECT_EQ(c.server.threads, 4);
  EXPECT_EQ(c.server.max_request_body_bytes, 1024);
  EXPECT_EQ(c.server.max_response_body_bytes, 2048);
  EXPECT_EQ(c.server.tls_cert_file, "/tls/chain.pem");
  EXPECT_EQ(c.server.tls_key_file, "/tls/key.pem");
  EXPECT_FALSE(c.server.http2);
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.google.project_id, "proj");
  EXPECT_EQ(c.google.location, "us-central1");
  EXPECT_EQ(c.google.dataset, "ds");
  EXPECT_EQ(c.google.dicom_store, "store");
  EXPECT_EQ(c.google.credentials_path, "/secrets/key.json");
  EXPECT_EQ(c.google.api_endpoint, "https://127.0.0.1:8443");
  EXPECT_EQ(c.google.ca_file, "/etc/ca.pem");
  EXPECT_EQ(c.google.request_timeout_seconds, 90);
  EXPECT_EQ(c.allowed_origins,
            (std::vector<std::string>{"http://localhost:3000", "https://viewer.example"}));
}

// Letter case is ignored for section names and for the keys inside them. Unknown keys, such as
// Host within a known section or Extra with nested content, do not make the load fail.
TEST_F(LoadTest, KeysIgnoreLetterCaseAndUnknownKeysAreIgnored) {
  dir_.Write("config/config.yaml", R"(
Server:
  PORT: 8080
  Host: ignored
LOG_Level: Debug
GOOGLE: {Project_ID: MyProject}
Allowed_Origins: [HTTP://A]
Extra: {nested: [1, {X: 2}]}
)");
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.port, 8080);
  EXPECT_EQ(got->log_level, "Debug");  // values keep their case
  EXPECT_EQ(got->google.project_id, "MyProject");
  EXPECT_EQ(got->allowed_origins, std::vector<std::string>{"HTTP://A"});
}

// Plain and quoted numbers follow different rules. Plain 010 is decimal 10, while quoted '017' is
// read like an integer literal in source code, where the leading zero means octal: 1 * 8 + 7 = 15.
// Fractions are cut toward zero, so 8080.9 gives 8080 and -3.7 gives -3. Plain true and false
// become 1 and 0, and null or an empty text gives 0.
TEST_F(LoadTest, Conversions) {
  struct Case {
    const char* yaml;
    int64_t port;
    // A plain number reaches a text field by value, not by spelling: 0x10 gives "16", 1.50 gives
    // "1.5" and 1e-7 is written out without an exponent. An integer too wide for 64 bits keeps its
    // digits. Plain true turns into "1", so the word itself has to be quoted.
    const char* level;
    // List entries convert like text fields, and a null entry becomes an empty text. A text in
    // place of the list is split at commas with blanks kept: 'a, b,' gives "a", " b" and "". An
    // empty text gives no entries at all, not one empty entry, and any other single value becomes
    // a list of one.
    std::vector<std::string> origins;
  } cases[] = {
      {"server: {port: 8080}", 8080, "", {}},
      {"server: {port: -3}", -3, "", {}},
      {"server: {port: +5}", 5, "", {}},
      {"server: {port: 010}", 10, "", {}},  // plain YAML: decimal, leading zero and all
      {"server: {port: 0x1F90}", 8080, "", {}},
      {"server: {port: 0o17}", 15, "", {}},
      {"server: {port: 8080.9}", 8080, "", {}},
      {"server: {port: -3.7}", -3, "", {}},
      {"server: {port: 1e3}", 1000, "", {}},
      {"server: {port: true}", 1, "", {}},
      {"server: {port: FALSE}", 0, "", {}},
      {"server: {port: '0x1F90'}", 8080, "", {}},
      {"server: {port: '0X1f90'}", 8080, "", {}},
      {"server: {port: '017'}", 15, "", {}},  // text: a leading zero means octal
      {"server: {port: '0o17'}", 15, "", {}},
      {"server: {port: '0b101'}", 5, "", {}},
      {"server: {port: '-0x10'}", -16, "", {}},
      {"server: {port: '1_000'}", 1000, "", {}},
      {"server: {port: ''}", 0, "", {}},
      {"server: {port: 9223372036854775807}", INT64_MAX, "", {}},
      {"server: {port: '-9223372036854775808'}", INT64_MIN, "", {}},
      {"server: {port: ~}", 0, "", {}},
      {"server: {port: }", 0, "", {}},
      {"log_level: warn", 0, "warn", {}},
      {"log_level: 'true'", 0, "true", {}},
      {"log_level: 5", 0, "5", {}},
      {"log_level: 0x10", 0, "16", {}},
      {"log_level: 99999999999999999999", 0, "99999999999999999999", {}},
      {"log_level: 1.50", 0, "1.5", {}},
      {"log_level: 1e20", 0, "100000000000000000000", {}},
      {"log_level: 1e-7", 0, "0.0000001", {}},
      {"log_level: true", 0, "1", {}},
      {"log_level: false", 0, "0", {}},
      {"log_level: null", 0, "", {}},
      {"allowed_origins: [a, 5, true, 1.5, '']", 0, "", {"a", "5", "1", "1.5", ""}},
      {"allowed_origins: [a, ~]", 0, "", {"a", ""}},
      {"allowed_origins: 'a,b'", 0, "", {"a", "b"}},
      {"allowed_origins: 'a, b,'", 0, "", {"a", " b", ""}},
      {"allowed_origins: ''", 0, "", {}},
      {"allowed_origins: []", 0, "", {}},
      {"allowed_origins: 5", 0, "", {"5"}},
      {"allowed_origins: false", 0, "", {"0"}},
      {"allowed_origins: 2.5", 0, "", {"2.5"}},
      {"allowed_origins: ~", 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    Result<Config> got = Load();
    ASSERT_TRUE(got.ok()) << got.error().message();
    // All three fields are compared in each row, so a row that sets one also shows that the others
    // kept their zero values.
    EXPECT_EQ(got->server.port, c.port);
    EXPECT_EQ(got->log_level, c.level);
    EXPECT_EQ(got->allowed_origins, c.origins);
  }
}

// The wording depends on how the value was written. 9223372036854775808, one above the largest
// signed 64-bit integer, "does not fit" as a plain number but is "out of range" as quoted text.
// '08' fails because its leading zero selects octal, which has no digit 8, and '1__0' because an
// underscore has to stand between digits. Number messages quote the file's spelling, such as 1e19
// or .inf. In a list the path carries the index from zero, as in allowed_origins[1].
TEST_F(LoadTest, ConversionFailures) {
  struct Case {
    const char* yaml;
    const char* line;
  } cases[] = {
      {"server: {port: abc}", "cannot parse 'server.port' as int: parsing \"abc\": invalid syntax"},
      {"server: {port: ' 8080'}",
       "cannot parse 'server.port' as int: parsing \" 8080\": invalid syntax"},
      {"server: {port: '08'}", "cannot parse 'server.port' as int: parsing \"08\": invalid syntax"},
      {"server: {port: '1__0'}",
       "cannot parse 'server.port' as int: parsing \"1__0\": invalid syntax"},
      {"server: {port: '9223372036854775808'}",
       "cannot parse 'server.port' as int: parsing \"9223372036854775808\": value out of range"},
      {"server: {port: 9223372036854775808}",
       "'server.port' integer 9223372036854775808 does not fit a signed 64-bit integer"},
      {"server: {port: 1e19}",
       "'server.port' floating number 1e19 does not fit a signed 64-bit integer"},
      {"server: {port: .inf}",
       "'server.port' floating number .inf does not fit a signed 64-bit integer"},
      {"server: {port: .nan}",
       "'server.port' floating number .nan does not fit a signed 64-bit integer"},
      {"server: {port: [1]}", "'server.port' expected an integer, got a list"},
      {"server: {port: {a: 1}}", "'server.port' expected an integer, got a mapping"},
      {"server: 5", "'server' expected a mapping, got an integer"},
      {"google: [a]", "'google' expected a mapping, got a list"},
      {"log_level: [a]", "'log_level' expected a text, got a list"},
      {"log_level: {a: b}", "'log_level' expected a text, got a mapping"},
      {"google: {project_id: {a: b}}", "'google.project_id' expected a text, got a mapping"},
      {"allowed_origins: {a: b}", "'allowed_origins' expected a list of texts, got a mapping"},
      {"allowed_origins: [a, [b]]", "'allowed_origins[1]' expected a text, got a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    Result<Config> got = Load();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), OneFailure(c.line));
  }
}

// Absent or 0 leaves the default to the store client; a negative time-out is refused, in the
// same report as the conversion failures, from the file or from the environment.
TEST_F(LoadTest, RequestTimeoutMustNotBeNegative) {
  struct Case {
    const char* yaml;
    const char* variable;  // GOOGLE_REQUEST_TIMEOUT_SECONDS; empty: unset
    // Without a value the load has to fail with `error`.
    std::optional<int64_t> value;
    std::string error;
  } cases[] = {
      {"google: {project_id: p}", "", 0, ""},
      {"google: {request_timeout_seconds: 0}", "", 0, ""},
      {"google: {request_timeout_seconds: 1}", "", 1, ""},
      {"google: {request_timeout_seconds: 0x10}", "", 16, ""},
      {"google: {request_timeout_seconds: 0}", "45", 45, ""},
      {"google: {request_timeout_seconds: -1}", "", std::nullopt,
       OneFailure("'google.request_timeout_seconds' must not be negative, got -1")},
      {"google: {request_timeout_seconds: 5}", "-30", std::nullopt,
       OneFailure("'google.request_timeout_seconds' must not be negative, got -30")},
      {"google: {request_timeout_seconds: soon}", "", std::nullopt,
       OneFailure("cannot parse 'google.request_timeout_seconds' as int: parsing \"soon\": "
                  "invalid syntax")},
      {"server: {port: x}\ngoogle: {request_timeout_seconds: -2}", "", std::nullopt,
       std::string(kUnmarshal) +
           "2 error(s) decoding:\n\n"
           "* 'google.request_timeout_seconds' must not be negative, got -2\n"
           "* cannot parse 'server.port' as int: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    // A variable takes effect only for a key that the file contains, so the rows that set one also
    // write the key.
    if (*c.variable != '\0') env_.Set("GOOGLE_REQUEST_TIMEOUT_SECONDS", c.variable);
    Result<Config> got = Load();
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->google.request_timeout_seconds, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // env_ lasts for the whole test, so a value left here would override the file of the next row.
    // If an assertion fails, the test ends before this line, but then no further row runs either.
    env_.Unset("GOOGLE_REQUEST_TIMEOUT_SECONDS");
  }
}

// The rewrite of the store's URLs is on unless switched off, as YAML writes a boolean or as the
// variable's text; anything else is refused.
TEST_F(LoadTest, RewriteStoreUrlsIsABoolean) {
  // A plain 0 is a number and converts to false, but the words no and off are texts that the
  // boolean parser does not know, so they are refused. A null leaves the default of true in place
  // instead of turning the rewrite off.
  struct Case {
    const char* yaml;
    const char* variable;  // GOOGLE_REWRITE_STORE_URLS; empty: unset
    std::optional<bool> value;
    std::string error;
  } cases[] = {
      {"google: {project_id: p}", "", true, ""},
      {"google: {rewrite_store_urls: false}", "", false, ""},
      {"google: {rewrite_store_urls: False}", "", false, ""},
      {"google: {rewrite_store_urls: true}", "false", false, ""},
      {"google: {rewrite_store_urls: false}", "TRUE", true, ""},
      {"google: {rewrite_store_urls: ~}", "", true, ""},
      {"google: {rewrite_store_urls: no}", "", std::nullopt,
       OneFailure("cannot parse 'google.rewrite_store_urls' as bool: strconv.ParseBool: parsing "
                  "\"no\": invalid syntax")},
      {"google: {rewrite_store_urls: 0}", "", false, ""},
      {"google: {rewrite_store_urls: [true]}", "", std::nullopt,
       OneFailure("'google.rewrite_store_urls' expected a boolean, got a list")},
      {"google: {rewrite_store_urls: true}", "off", std::nullopt,
       OneFailure("cannot parse 'google.rewrite_store_urls' as bool: strconv.ParseBool: parsing "
                  "\"off\": invalid syntax")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    if (*c.variable != '\0') env_.Set("GOOGLE_REWRITE_STORE_URLS", c.variable);
    Result<Config> got = Load();
    if (c.value) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->google.rewrite_store_urls, *c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Without this, "false" from one row would override the value in the file of the next.
    env_.Unset("GOOGLE_REWRITE_STORE_URLS");
  }
}

// The service's public address is empty or an http(s) URL with a host and no query.
TEST_F(LoadTest, PublicBaseUrlIsAnHttpUrl) {
  // An accepted URL is stored as written, with its capital HTTP and closing slash. The refused
  // rows lack a scheme or a host, use another scheme, or carry a query or a user name, and they
  // share one message.
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"https://viewer.example.org", true},
      {"HTTP://10.0.0.1:8080/pacs/", true},
      {"viewer.example.org", false},
      {"ftp://viewer.example.org", false},
      {"https://", false},
      {"https:///path", false},
      {"https://viewer.example.org/?a=1", false},
      {"https://user@viewer.example.org", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    // The quotes make the first row an empty text; without them the value would be a null.
    dir_.Write("config/config.yaml", std::string("server: {public_base_url: \"") + url + "\"}");
    Result<Config> got = Load();
    // Stops the test on a mismatch, so the branches below do not read a value from a failed load
    // or an error from a good one.
    ASSERT_EQ(got.ok(), ok);
    if (ok) {
      EXPECT_EQ(got->server.public_base_url, url);
    } else {
      EXPECT_EQ(got.error().message(),
                OneFailure(std::string("'server.public_base_url' must be an http or https URL "
                                       "without query, got \"") +
                           url + "\""));
    }
  }
}

// Absent or empty reads as "file"; anything but the three sources is refused with their names,
// from the file or from the environment.
TEST_F(LoadTest, CredentialsSourceIsOneOfThree) {
  // Keys ignore letter case, but this value does not: Metadata is refused although metadata is
  // accepted. A list fails earlier, at the conversion to text, and so gets the type message
  // instead of the list of choices.
  struct Case {
    const char* yaml;
    const char* variable;  // GOOGLE_CREDENTIALS_SOURCE; empty: unset
    std::string value;     // empty: the load fails with `error`
    std::string error;
  } cases[] = {
      {"google: {project_id: p}", "", "file", ""},
      {"google: {credentials_source: \"\"}", "", "file", ""},
      {"google: {credentials_source: file}", "", "file", ""},
      {"google: {credentials_source: metadata}", "", "metadata", ""},
      {"google: {credentials_source: default}", "", "default", ""},
      {"google: {credentials_source: file}", "metadata", "metadata", ""},
      {"google: {credentials_source: Metadata}", "", "",
       OneFailure("'google.credentials_source' must be file, metadata or default, got "
                  "\"Metadata\"")},
      {"google: {credentials_source: file}", "gce", "",
       OneFailure("'google.credentials_source' must be file, metadata or default, got \"gce\"")},
      {"google: {credentials_source: [file]}", "", "",
       OneFailure("'google.credentials_source' expected a text, got a list")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    if (*c.variable != '\0') env_.Set("GOOGLE_CREDENTIALS_SOURCE", c.variable);
    Result<Config> got = Load();
    // An empty value can stand for failure because no successful load yields one: absent and empty
    // both read as "file".
    if (!c.value.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->google.credentials_source, c.value);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    env_.Unset("GOOGLE_CREDENTIALS_SOURCE");
  }
}

// The TLS pair is both files or neither; HTTP/2 is on unless switched off, from the file or the
// environment.
TEST_F(LoadTest, TlsPairAndHttp2Switch) {
  const std::string pair_error =
      OneFailure("'server.tls_cert_file' and 'server.tls_key_file' must be set together");
  // An empty tls_key_file counts as not set, so a certificate beside it is half a pair. For http2,
  // absent and empty differ: without the key it stays true, while an empty text converts to false.
  struct Case {
    const char* yaml;
    const char* variable;  // SERVER_HTTP2; empty: unset
    // Compared only when the load succeeds; in rows with an error it has no effect.
    bool http2;
    std::string error;  // empty: the load succeeds
  } cases[] = {
      {"server: {port: 1}", "", true, ""},
      {"server: {tls_cert_file: c.pem, tls_key_file: k.pem}", "", true, ""},
      {"server: {tls_cert_file: c.pem}", "", true, pair_error},
      {"server: {tls_key_file: k.pem}", "", true, pair_error},
      {"server: {tls_cert_file: c.pem, tls_key_file: \"\"}", "", true, pair_error},
      {"server: {http2: false}", "", false, ""},
      {"server: {http2: true}", "", true, ""},
      {"server: {http2: \"\"}", "", false, ""},
      {"server: {http2: true}", "false", false, ""},
      {"server: {http2: false}", "TRUE", true, ""},
      {"server: {http2: maybe}", "", true,
       OneFailure("cannot parse 'server.http2' as bool: strconv.ParseBool: parsing \"maybe\": "
                  "invalid syntax")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    dir_.Write("config/config.yaml", c.yaml);
    if (*c.variable != '\0') env_.Set("SERVER_HTTP2", c.variable);
    Result<Config> got = Load();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->server.http2, c.http2);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // Removed for each row, since rows without a variable rely on the file alone.
    env_.Unset("SERVER_HTTP2");
  }
}

// The lines are sorted by their whole text, not by key or position in the file. An apostrophe
// sorts before the letter c, so the type errors, which start with a quoted key, precede those that
// start with "cannot parse". That is why server.write_timeout_seconds stands before server.port.
TEST_F(LoadTest, AllFailuresAreReportedSorted) {
  dir_.Write("config/config.yaml", R"(
server:
  write_timeout_seconds: [1]
  port: abc
  read_timeout_seconds: zz
log_level: {a: b}
google: {project_id: [x]}
)");
  Result<Config> got = Load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            std::string(kUnmarshal) +
                "5 error(s) decoding:\n\n"
                "* 'google.project_id' expected a text, got a list\n"
                "* 'log_level' expected a text, got a mapping\n"
                "* 'server.write_timeout_seconds' expected an integer, got a list\n"
                "* cannot parse 'server.port' as int: parsing \"abc\": invalid syntax\n"
                "* cannot parse 'server.read_timeout_seconds' as int: parsing \"zz\": invalid "
                "syntax");
}

// A variable is named after the path in capitals, with an underscore for the dot, and is used only
// if the file contains the key. A null value still counts as a key, while server: {} contributes
// none. A non-empty variable named after a section hides what the file says in it: GOOGLE=x
// empties project_id, yet GOOGLE_DATASET still supplies the dataset. An empty variable changes
// nothing. The text then converts like quoted text in the file, so 0x1F90 gives 8080.
TEST_F(LoadTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    const char* yaml;
    std::map<std::string, std::string> env;
    int64_t port;
    std::string project;
    std::string dataset;
    std::vector<std::string> origins;
  } cases[] = {
      {"own variable wins", "server: {port: 1}", {{"SERVER_PORT", "9090"}}, 9090, "", "", {}},
      {"only keys in the file", "log_level: x", {{"SERVER_PORT", "9090"}}, 0, "", "", {}},
      {"an empty section contributes no key",
       "server: {}",
       {{"SERVER_PORT", "9090"}},
       0,
       "",
       "",
       {}},
      {"empty variable ignored", "server: {port: 1}", {{"SERVER_PORT", ""}}, 1, "", "", {}},
      {"null in the file still counts as a key",
       "server: {port: ~}",
       {{"SERVER_PORT", "7"}},
       7,
       "",
       "",
       {}},
      {"empty value in the file still counts as a key",
       "server:\n  port:\n",
       {{"SERVER_PORT", "7"}},
       7,
       "",
       "",
       {}},
      {"text through the integer literal rules",
       "server: {port: 1}",
       {{"SERVER_PORT", "0x1F90"}},
       8080,
       "",
       "",
       {}},
      {"section variable hides the section's keys",
       "google: {project_id: p, dataset: d}\nserver: {port: 1}",
       {{"GOOGLE", "x"}},
       1,
       "",
       "",
       {}},
      {"own variable beats the section variable",
       "google: {project_id: p, dataset: d}",
       {{"GOOGLE", "x"}, {"GOOGLE_DATASET", "env-ds"}},
       0,
       "",
       "env-ds",
       {}},
      {"empty section variable has no effect",
       "google: {project_id: p}",
       {{"GOOGLE", ""}},
       0,
       "p",
       "",
       {}},
      {"SERVER hides server keys only",
       "server: {port: 1}\ngoogle: {project_id: p}",
       {{"SERVER", "1"}},
       0,
       "p",
       "",
       {}},
      {"list from a comma-separated variable",
       "allowed_origins: [x]",
       {{"ALLOWED_ORIGINS", "http://a,http://b"}},
       0,
       "",
       "",
       {"http://a", "http://b"}},
      {"list entries keep their blanks",
       "allowed_origins: [x]",
       {{"ALLOWED_ORIGINS", "http://a, http://b"}},
       0,
       "",
       "",
       {"http://a", " http://b"}},
      {"list variable without the key in the file",
       "log_level: x",
       {{"ALLOWED_ORIGINS", "http://a"}},
       0,
       "",
       "",
       {}},
      {"key written with capitals",
       "Google: {Project_Id: p}",
       {{"GOOGLE_PROJECT_ID", "q"}},
       0,
       "q",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This scope lasts for one row and hides the fixture's env_. Rows set different variables, and
    // a leftover SERVER_PORT would change the port that later rows expect.
    ScopedEnv env(ConfigVariables());
    for (const auto& [k, v] : c.env) env.Set(k, v);
    dir_.Write("config/config.yaml", c.yaml);
    Result<Config> got = Load();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->server.port, c.port);
    EXPECT_EQ(got->google.project_id, c.project);
    EXPECT_EQ(got->google.dataset, c.dataset);
    EXPECT_EQ(got->allowed_origins, c.origins);
  }
}

// Text from a variable is not trimmed, so a leading blank or a trailing newline fails, and the
// message shows the newline as an escape. 12.5 fails too because it is parsed as integer text,
// whereas a plain fraction in the file is cut to a whole number.
TEST_F(LoadTest, EnvironmentFailures) {
  struct Case {
    const char* value;
    const char* line;
  } cases[] = {
      {"abc", "cannot parse 'server.port' as int: parsing \"abc\": invalid syntax"},
      {" 8080", "cannot parse 'server.port' as int: parsing \" 8080\": invalid syntax"},
      {"8080\n", "cannot parse 'server.port' as int: parsing \"8080\\n\": invalid syntax"},
      {"12.5", "cannot parse 'server.port' as int: parsing \"12.5\": invalid syntax"},
  };
  // One file serves all rows. It has to contain server.port, or SERVER_PORT would be ignored and
  // the loads would succeed.
  dir_.Write("config/config.yaml", "server: {port: 1}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env_.Set("SERVER_PORT", c.value);
    Result<Config> got = Load();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), OneFailure(c.line));
  }
}

// ca_file has no variable here and keeps the file's value, which shows that overriding
// api_endpoint leaves its neighbour alone.
TEST_F(LoadTest, ExtraKeysFollowTheSameRules) {
  dir_.Write("config/config.yaml",
             "server: {threads: 2}\ngoogle: {api_endpoint: https://a, ca_file: /a.pem}");
  env_.Set("SERVER_THREADS", "8");
  env_.Set("GOOGLE_API_ENDPOINT", "https://b");
  env_.Set("SERVER_MAX_REQUEST_BODY_BYTES", "5");  // not in the file: no effect
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.threads, 8);
  EXPECT_EQ(got->server.max_request_body_bytes, 0);
  EXPECT_EQ(got->google.api_endpoint, "https://b");
  EXPECT_EQ(got->google.ca_file, "/a.pem");
}

TEST_F(LoadTest, ParseFailuresNameTheLine) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    const char* want_line;  // "line N" within the reader's message
  } cases[] = {
      {"toml that is not yaml", "config/config.toml", "[server]\nport = 8080\n", "line 2"},
      {"toml with a table header later", "config/config.toml",
       "title = \"x\"\n\n[server]\nport = 8080\n", "line 1"},
      {"unclosed flow sequence", "config/config.yaml", "a: [1, 2\nb: 3\n", "line 2"},
      {"bad indentation", "config/config.yaml", "server:\n  port: 1\n bad: 2\n", "line 3"},
      {"top level is a list", "config/config.yaml", "- a\n- b\n", "line 1"},
      {"top level is a scalar", "config/config.json", "\n\"just text\"\n", "line 2"},
      {"duplicate key", "config/config.yaml", "server:\n  port: 1\n  port: 2\n", "line 3"},
      {"content after the document", "config/config.json", "{\"a\": 1}\nb: 2\n", "line 2"},
      {"invalid tagged value", "config/config.yaml", "server: {port: !!int abc}\n", "line 1"},
      {"alias inside its own anchor", "config/config.yaml", "a: &x [1, *x]\n", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows use different file names, and a config.json left by one would win over the
    // config.yaml of the next.
    ScratchDir dir;
    dir.Write(c.file, c.content);
    Result<Config> got = Load();
    ASSERT_FALSE(got.ok());
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(kParse)) << msg;
    // Only the prefix and the line number are compared, so the wording between them may change
    // without breaking the test.
    EXPECT_NE(msg.find(c.want_line), std::string::npos) << msg;
  }
}

// Load's error text, run as an unprivileged user when the test runs as root (permissions do
// not bind root).
std::string LoadErrorUnprivileged() {
  // Permissions already bind an ordinary user, so Load can run in this process.
  if (::geteuid() != 0) {
    Result<Config> got = Load();
    return got.ok() ? "loaded" : got.error().message();
  }
  // Root cannot be regained after setuid, which would affect the tests that follow. A child
  // process therefore gives up the privileges, calls Load and sends the text back through the
  // pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // The child inherits the working directory and the environment, so its Load searches the same
  // scratch directory.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Sent back if the switch of user fails, so the caller's comparison shows the reason instead
    // of a result obtained as root.
    std::string text = "cannot drop privileges";
    // The group has to change first, because once the user is no longer root the process may not
    // change its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      Result<Config> got = Load();
      text = got.ok() ? "loaded" : got.error().message();
    }
    // The child leaves through _exit, which skips exit handlers and does not flush output buffers
    // copied from the parent. A normal exit could print pending test output twice.
    const ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  // read returns 0 only after every write end is closed. The parent closed its own copy before
  // this loop, and the child's closes when it exits; with the parent's still open, the loop would
  // never end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fds[0]);
  // Waiting for the child keeps it from staying behind as a zombie. Its exit status decides
  // nothing, since a missing or cut text already fails the caller's comparison.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST_F(LoadTest, UnreadableFile) {
  dir_.Write("config/config.yaml", "server: {port: 1}");
  const std::string path = (dir_.path() / "config/config.yaml").string();
  // The directories stay searchable for everyone; only the file is closed.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Another user needs search permission on each directory of the path. Without it, the load would
  // fail before it reached the file, and the test would not show what it is meant to.
  ASSERT_EQ(::chmod((dir_.path() / "config").c_str(), 0755), 0);
  // Mode 0 also takes the right to read from the owner, so the test holds when an ordinary user
  // runs it on a file of their own.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(LoadErrorUnprivileged(),
            "failed to read config file: open " + path + ": permission denied");
}

TEST_F(LoadTest, ReadErrorNamesThePath) {
  // Reading a process's own memory at offset 0 fails with EIO, whoever runs the test.
  if (!std::filesystem::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc";
  // This file can be opened but not read from its start, so the message says "read" where an
  // unreadable file gives "open". It names the link in the config directory, not the target.
  dir_.Symlink("/proc/self/mem", "config/config.yaml");
  const std::string path = (dir_.path() / "config/config.yaml").string();
  Result<Config> got = Load();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "failed to read config file: read " + path + ": input/output error");
}

// Opening a FIFO for reading normally waits for a writer, so a loader that did so would hang here
// rather than fail a check. With no writer the read finds the end at once, and the load succeeds
// as for an empty document, with port 0.
TEST_F(LoadTest, FifoWithoutWriterDoesNotBlock) {
  dir_.MakeDir("config");
  ASSERT_EQ(::mkfifo((dir_.path() / "config/config.yaml").c_str(), 0600), 0);
  Result<Config> got = Load();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->server.port, 0);
}

}  // namespace
}  // namespace relay::config
