#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace relay::config {

// The working directory: $PWD when it names the same directory (it keeps the path the user
// took, symbolic links included), else the kernel's answer.
Result<std::string> WorkingDirectory();

// Lexically cleaned absolute path: no empty, "." or ".." elements, no trailing slash ("/" for
// the root). `path` must be absolute.
std::string CleanPath(std::string_view path);

// The directories searched, in order: <cwd>/config, then <cwd>.
std::vector<std::string> SearchDirectories(std::string_view cwd);

// The first existing non-directory, visiting the directories in order and, in each, the base
// name "config" with each known extension and then bare. A name whose status cannot be read
// counts as missing; symbolic links are followed.
std::optional<std::string> FindConfigFile(const std::vector<std::string>& directories);

// `Config File "config" Not Found in "[<dir> <dir>]"`.
Error NotFoundError(const std::vector<std::string>& directories);

}  // namespace relay::config
