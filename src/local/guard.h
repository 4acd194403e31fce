// File-system steps that keep every write inside the client directory: no step passes
// through a link, and none can block on something that is not a regular file. One
// walk over the platform's view of one path (guard.cpp), the rest per platform:
// guard_posix.cpp, guard_win32.cpp.
//
// Threat model. The release is hostile: the updater's catalog, the files and the archives may
// be built to make the launcher write elsewhere (through a link an archive made, a link in a
// later archive, a FIFO or a device at a state file). They act only through what the
// launcher itself writes, one step after another; no code of theirs runs while the launcher
// does (the game starts last). So every step here checks the disk as it is and then acts:
// between the check and the act only the launcher touches the client directory. A local
// process that races the launcher in the client directory already runs with the player's
// rights and could write anywhere the launcher can; it is out of scope. That is why the
// checks walk the path with lstat (POSIX) or the file attributes (Windows) rather than
// opening each element with openat and O_NOFOLLOW: the walk protects against the same
// attacker, works the same on both builds and through the system's tar.exe on Windows, which
// unpacks by path, and the transfer code keeps writing to a path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// What stands at a path, looked at without following a link: a symbolic link on POSIX, any
// reparse point (symbolic link, junction, mount point) on Windows counts as `link`.
enum class LinkStatus { missing, link, other, unreadable };
LinkStatus linkStatus(const std::filesystem::path& path);

// True when no existing element below `root`, from its first child down to `target` itself,
// is a link: a symbolic link on POSIX, any reparse point (symbolic link, junction, mount
// point) on Windows. Elements that do not exist yet are fine: they will be made as plain
// directories or files. An element whose status cannot be read counts as a link. `root`
// itself and what lies above it are the player's own choice and are not looked at. False
// when `target` does not lie below `root`.
bool noLinkBelow(const std::filesystem::path& root, const std::filesystem::path& target);

// Every link inside `directory` (not `directory` itself), at any depth; links are not
// followed. A directory that cannot be listed contributes nothing.
std::vector<std::filesystem::path> linksInside(const std::filesystem::path& directory);

// Removes a link itself, never what it points to. True when it is gone.
bool removeLink(const std::filesystem::path& link);

// The bytes of a regular file. Nothing when the path names anything else (a link, a
// directory, a FIFO, a device) or cannot be read; never waits for a writer or a device.
std::optional<std::string> readRegularFile(const std::filesystem::path& path);

// Writes `bytes` into a new regular file at `temporary` (whatever was there is removed
// first, a link as a link) and renames it over `target`, replacing whatever `target` is: a
// file, a link (not what it points to), a FIFO, a device node or a directory. The bytes are
// on disk before the rename, so `target` holds either its old or its new content. False
// when any step failed; `target` is then unchanged.
bool replaceFile(const std::filesystem::path& target, const std::filesystem::path& temporary,
                 std::string_view bytes);

} // namespace kelvard
