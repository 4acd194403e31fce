// The record of what the launcher verified and unpacked, kept in two text files in the
// client directory with CR LF line ends on every platform.
#pragma once

#include <cstdint>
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
// Each file is written whole under this name first and then renamed over the file.
inline constexpr const char* kRevisionTemporary = "updater-revision.txt.new";
inline constexpr const char* kVerifiedTemporary = "updater-verified.txt.new";

// The highest serial of a signed release installed here (launchers built with release keys
// only): an answer with a lower one is a rollback and is refused.
inline constexpr const char* kSerialFile = "updater-serial.txt";
inline constexpr const char* kSerialTemporary = "updater-serial.txt.new";

// 0 when there is none, or it is no plain decimal number.
std::uint64_t readInstalledSerial(const std::filesystem::path& clientDirectory);
bool writeInstalledSerial(const std::filesystem::path& clientDirectory, std::uint64_t serial);

// Never fails: whatever cannot be read contributes nothing. Only regular files are read; a
// link, a directory, a FIFO or a device at a state file counts as missing.
UpdaterState readUpdaterState(const std::filesystem::path& clientDirectory);

// Rewrites both files, the verified file first and the revision file last, each through its
// temporary file, so a file holds either its old or its new record and the revision never
// runs ahead of the record. Whatever stands at a state file (a link, a FIFO, a directory) is
// replaced, never written through. False when either could not be written; when the
// verified file could not be, the revision file is left as it was.
bool writeUpdaterState(const std::filesystem::path& clientDirectory, const UpdaterState& state);

} // namespace kelvard
