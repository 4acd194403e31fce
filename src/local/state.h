// The record of what the launcher verified and unpacked, kept in two text files in the
// client directory with CR LF line ends on every platform.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvard {

struct UpdaterState {
    std::string revision;                         // last completed catalog revision
    std::map<std::string, std::string> files;     // relative path -> checksum
    std::map<std::string, std::string> extracted; // archive file name -> checksum
};

inline constexpr const char* kRevisionFile = "updater-revision.txt";
inline constexpr const char* kVerifiedFile = "updater-verified.txt";

// Never fails: whatever cannot be read contributes nothing.
UpdaterState readUpdaterState(const std::filesystem::path& clientDirectory);

// Rewrites both files. False when either could not be opened (a file that did open is left
// empty) or when writing them failed.
bool writeUpdaterState(const std::filesystem::path& clientDirectory, const UpdaterState& state);

} // namespace kelvard
