// What the release command asks of the operating system beyond the standard library: a walk
// that sees links and special files for what they are, a rename that replaces its target in
// one step (renameOver), flushing to disk, a lock on the store, and whether output goes to a
// terminal. One implementation per platform: system_posix.cpp, system_win32.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

enum class EntryKind {
    file,
    directory,
    symlink, // also a Windows junction or other reparse point: never followed
    special  // a device, FIFO or socket
};

struct TreeEntry {
    // Relative to the walked directory, elements joined with '/'. POSIX gives the name's bytes
    // as stored, which need not be UTF-8; Windows gives UTF-8, with an unpaired surrogate kept
    // as its three-byte form so that the name still reads as ill-formed.
    std::string relative;
    EntryKind kind = EntryKind::file;
};

// Every entry below `root`, directories before their contents, links not followed. False
// with a message when `root` or one of its directories cannot be read.
bool listTree(const std::filesystem::path& root, std::vector<TreeEntry>& entries,
              std::string& error);

// The path of an entry from listTree, for opening it.
std::filesystem::path entryPath(const std::filesystem::path& root, const std::string& relative);

// Renames `from` to `to`, replacing what is at `to`, in one step: a reader of `to` sees the
// old entry or the new one, never neither and never a mixture. Both lie in one directory.
// (Text the command writes goes through fs/guard.h's replaceFile instead, which writes it
// too.)
bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string& error);

// Writes `bytes` to a new file at `path`, never over one that exists; with `ownerOnly`, only
// its owner may read it (a private key). False with a message, and nothing left behind.
bool writeNewFile(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly,
                  std::string& error);

// Makes `to` a copy-on-write clone of `from` where the file system can (Btrfs, XFS); `to`
// must not exist. False, with nothing left at `to`, where it cannot: the caller copies.
bool cloneFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes what was written to `path` durable, and on POSIX systems everything written to its
// file system (one call for a release of thousands of files); on Windows a directory's
// entries are left to the file system's journal. A store must not name files that a power
// cut can still take away. False with a message on failure.
bool flushToDisk(const std::filesystem::path& path, std::string& error);

// An exclusive lock on a store, held until it is destroyed or the process ends.
struct StoreLock;
struct StoreLockRelease {
    void operator()(StoreLock* lock) const;
};
using StoreLockHandle = std::unique_ptr<StoreLock, StoreLockRelease>;

// Null with a message when another process holds the lock or the file cannot be made.
StoreLockHandle lockStore(const std::filesystem::path& lockFile, std::string& error);

// Whether the stream is an interactive terminal (where a progress bar may redraw itself).
bool isTerminal(std::FILE* stream);

} // namespace kelvard
