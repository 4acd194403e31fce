// Fetching one release file through a ".part" file beside its target.
#pragma once

#include <filesystem>
#include <string>

namespace kelvard {

// The file's URL: `path` unchanged when it is itself an http:// or https:// URL, otherwise
// `base` without its trailing '/' characters, one '/', and `path` without a doubled slash.
std::string joinUrl(const std::string& base, const std::string& path);

// Downloads `url` into target + ".part", verifies its CRC-32 text against `expected` (when
// not empty) and only then moves it over `target`. False leaves the old target intact,
// except when the old copy was removed and the rename then failed: the verified new
// content is then still in the ".part" file.
bool downloadFile(const std::string& url, const std::filesystem::path& target,
                  const std::string& expected);

} // namespace kelvard
