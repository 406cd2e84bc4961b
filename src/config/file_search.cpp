/*
 * Locates the configuration file by trying a fixed set of names in a short list of directories.
 * WorkingDirectory supplies the absolute starting path, SearchDirectories turns it into two
 * cleaned directories, and FindConfigFile probes them with stat until a name fits. NotFoundError
 * takes the same kind of list, so that its message can show the places tried. Nothing is opened
 * here, and no state is kept between calls.
 */
#include "config/file_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "common/os_error.h"
#include "common/quote.h"
#include "config/texts.h"

namespace relay::config {

namespace {

constexpr std::string_view kBaseName = "config";

// Every extension is read as YAML all the same; the list only decides which names count.
constexpr std::array<std::string_view, 12> kExtensions = {"json",       "toml",   "yaml", "yml",
                                                          "properties", "props",  "prop", "hcl",
                                                          "tfvars",     "dotenv", "env",  "ini"};

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool ExistsAndNotDirectory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one file system, so the device has to match as well.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<std::string> WorkingDirectory() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return Error(std::string(texts::kGetwdPrefix) + OsErrorText(errno));
  // Read once at start-up, before any other thread exists.
  const char* pwd = std::getenv("PWD");  // NOLINT(concurrency-mt-unsafe)
  // PWD is an ordinary variable and may be stale after a change of directory, so it counts only
  // when it is absolute and stat finds the same directory there as at ".".
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && SameFile(st, dot)) return std::string(pwd);
  }
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles from 256 bytes, up to a last attempt
    // with 2 MiB; any other error ends the loop at once.
    if (errno != ERANGE || buf.size() > (1u << 20))
      return Error(std::string(texts::kGetwdPrefix) + OsErrorText(errno));
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    if (part == "..") {
      // At the root there is nothing to drop, so "/.." gives "/", while "/srv/app/../config/"
      // gives "/srv/config". The element before ".." is dropped as text, even if it names a
      // symbolic link.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const auto part : parts) out.append("/").append(part);
  return out;
}

std::vector<std::string> SearchDirectories(std::string_view cwd) {
  return {CleanPath(Join(cwd, "config")), CleanPath(cwd)};
}

std::optional<std::string> FindConfigFile(const std::vector<std::string>& directories) {
  for (const auto& dir : directories) {
    for (const auto ext : kExtensions) {
      std::string name(kBaseName);
      name.append(".").append(ext);
      std::string path = Join(dir, name);
      if (ExistsAndNotDirectory(path)) return path;
    }
    std::string bare = Join(dir, kBaseName);
    // In the working directory the bare name is also the path of the "config" directory searched
    // first; the directory test keeps that from being taken for the file.
    if (ExistsAndNotDirectory(bare)) return bare;
  }
  return std::nullopt;
}

Error NotFoundError(const std::vector<std::string>& directories) {
  std::string list = "[";
  for (size_t i = 0; i < directories.size(); ++i) {
    if (i > 0) list.push_back(' ');
    list.append(directories[i]);
  }
  list.push_back(']');
  return Error(std::string(texts::kNotFoundPrefix)
                   .append(Quote(kBaseName))
                   .append(texts::kNotFoundIn)
                   .append(Quote(list)));
}

}  // namespace relay::config
