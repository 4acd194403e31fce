// File-system steps that no hostile release can turn against the player: links that an
// archive made are found and removed, and the state files are read and replaced only as
// regular files, so nothing at their names can block the launcher or send a write elsewhere.
// One implementation per platform: guard_posix.cpp, guard_win32.cpp.
//
// Threat model. The release is hostile: the updater's catalog, the files and the archives may
// be built to make the launcher write elsewhere (through a link an archive made, a FIFO or a
// device at a state file). They act only through what the launcher itself writes; no code of
// theirs runs while the launcher does (the game starts last). Archives never leave a link
// behind (the extractors refuse or remove them), so every link in the client directory is
// the player's own (data moved to another disk, a junction, a cloud folder) and is followed
// like any directory. A local process that races the launcher in the client directory
// already runs with the player's rights and could write anywhere the launcher can; it is out
// of scope.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// Every link inside `directory` (not `directory` itself), at any depth; links are not
// followed. A link is a symbolic link, or on Windows a symbolic link or a junction: other
// reparse points (cloud placeholders, deduplicated files) are plain files and directories.
// A directory that cannot be listed contributes nothing.
std::vector<std::filesystem::path> linksInside(const std::filesystem::path& directory);

// Removes a link itself, never what it points to. True when it is gone.
bool removeLink(const std::filesystem::path& link);

// The bytes of a regular file. Nothing when the path names anything else (a link, a
// directory, a FIFO, a device) or cannot be read; never waits for a writer or a device.
std::optional<std::string> readRegularFile(const std::filesystem::path& path);

// Writes `bytes` into a new regular file at `temporary` (a file or link there is removed
// first, a link as a link) and renames it over `target`, replacing a file, a link (not what
// it points to), a FIFO or a device node. A directory at either name is the player's and is
// left as it is: the write fails. The bytes are on disk before the rename, so `target` holds
// either its old or its new content. False when any step failed; `target` is then
// unchanged.
bool replaceFile(const std::filesystem::path& target, const std::filesystem::path& temporary,
                 std::string_view bytes);

// A regular file kept open to add to (the launcher's log); private to the platform file. It is
// not inherited by the processes the launcher starts.
struct AppendFile;

void closeAppendFile(AppendFile* file);

struct AppendFileCloser {
    void operator()(AppendFile* file) const { closeAppendFile(file); }
};
using OpenAppendFile = std::unique_ptr<AppendFile, AppendFileCloser>;

// The regular file at `path`, made when nothing is there, opened for reading and adding.
// Empty when anything else stands at the name (a link, a directory, a FIFO, a device), which
// is never followed, waited on or touched, or when it cannot be opened.
OpenAppendFile openAppendFile(const std::filesystem::path& path);

// Its size; 0 when it cannot be asked.
std::uint64_t appendFileSize(AppendFile& file);

// Its bytes from `offset` to its end; nothing when a read fails.
std::optional<std::string> readAppendFile(AppendFile& file, std::uint64_t offset);

// Adds `bytes` at the end the file has when they are written, also when another process has
// added to it meanwhile. False when they were not all written.
bool appendTo(AppendFile& file, std::string_view bytes);

// Replaces the file's whole content with `bytes`.
bool rewriteAppendFile(AppendFile& file, std::string_view bytes);

} // namespace kelvard
