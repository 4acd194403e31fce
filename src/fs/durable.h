// Putting what the run wrote on disk before a record vouches for it: after a power cut the
// record must not name bytes that only ever reached the system's cache. One implementation
// per platform: durable_posix.cpp, durable_win32.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvard {

// Makes durable every file in `files` (those an unpacking wrote included: see extractArchive)
// and the directory entries that name them, `trees` being the directories the run unpacked
// into (links followed: a player's data may live on another disk). POSIX: a few files are
// fsynced with their directories; more, or a tree, take one syncfs for each file system they
// lie on, since one call beats thousands of fsyncs. Windows: FlushFileBuffers on each file,
// the entries being NTFS's journal's; no other file of a tree is opened. False with the first
// failure in words; what could be flushed still is.
bool makeDurable(const std::vector<std::filesystem::path>& files,
                 const std::vector<std::filesystem::path>& trees, std::string& error);

// Asks the system to start writing `length` bytes of `file` from `offset` to disk, without
// waiting for them: a large download's bytes then go to disk while the rest arrives, and the
// flush before the record has little left to wait for. Linux: sync_file_range; elsewhere
// nothing (Windows has no such call; the flush does it all).
void startWriting(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length);

} // namespace kelvard
