// The rule for catalog paths: which ones name a file inside the client directory, and where
// that file lies. The launcher and the release command share it, so a release that one
// accepts is one the other installs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvard {

// A catalog path with one leading '/' removed.
std::string catalogRelative(std::string path);

// Whether a relative path names a file inside the client directory: not empty, well-formed
// UTF-8, no root directory ('/' or '\' first), no root name ("C:"), and no ".." element,
// with '/' and '\' both separating elements.
bool isValidRelative(std::string_view relative);

// The client directory joined with a valid relative path; '\' separates elements here too,
// so one catalog gives the same tree on every platform.
std::filesystem::path localPath(const std::filesystem::path& clientDirectory,
                                std::string_view relative);

// The last element of a relative path.
std::string fileNameOf(std::string_view relative);

// Whether the path names a regular file; an error of the file system counts as no.
bool isRegularFile(const std::filesystem::path& path);

} // namespace kelvard
