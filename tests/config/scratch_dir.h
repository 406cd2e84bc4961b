#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace relay::config::testing {

// A fresh directory that becomes the working directory for the test's lifetime; the previous
// working directory comes back and the directory is removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-config-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
    path_ = std::filesystem::current_path();  // as the process sees it, symlinks resolved
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    // Directories made unreadable by a test must be opened again before they can be emptied.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to `relative`, creating parent directories.
  void Write(const std::string& relative, const std::string& content) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << file;
  }

  void MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(path_ / relative);
  }

  void Symlink(const std::string& target, const std::string& relative) const {
    const auto link = path_ / relative;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

// Sets and unsets environment variables for one test and puts every one of them back.
class ScopedEnv {
 public:
  // Every variable named here starts out unset.
  explicit ScopedEnv(const std::vector<std::string>& names) {
    for (const auto& name : names) Unset(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    if (saved_.count(name) != 0) return;
    const char* value = std::getenv(name.c_str());
    saved_.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Every variable that Load can consult, plus PWD, which decides how the working directory is
// spelled.
inline std::vector<std::string> ConfigVariables() {
  return {"PWD",
          "SERVER",
          "GOOGLE",
          "SERVER_PORT",
          "SERVER_READ_TIMEOUT_SECONDS",
          "SERVER_WRITE_TIMEOUT_SECONDS",
          "SERVER_IDLE_TIMEOUT_SECONDS",
          "SERVER_THREADS",
          "SERVER_MAX_REQUEST_BODY_BYTES",
          "SERVER_MAX_RESPONSE_BODY_BYTES",
          "SERVER_ADDRESS",
          "SERVER_TRUSTED_PROXIES",
          "SERVER_SHUTDOWN_TIMEOUT_SECONDS",
          "GOOGLE_PREFETCH_TOKEN",
          "LOG_REQUEST_URLS",
          "SERVER_TLS_CERT_FILE",
          "SERVER_TLS_KEY_FILE",
          "SERVER_HTTP2",
          "GOOGLE_REQUEST_TIMEOUT_SECONDS",
          "GOOGLE_CREDENTIALS_SOURCE",
          "LOG_LEVEL",
          "GOOGLE_PROJECT_ID",
          "GOOGLE_LOCATION",
          "GOOGLE_DATASET",
          "GOOGLE_DICOM_STORE",
          "GOOGLE_CREDENTIALS_PATH",
          "GOOGLE_API_ENDPOINT",
          "GOOGLE_CA_FILE",
          "ALLOWED_ORIGINS"};
}

}  // namespace relay::config::testing
