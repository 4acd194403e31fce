// Where data archives are unpacked, and the unpacking itself.
#pragma once

#include "common/callbacks.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// The directory, relative to the client directory with '/' separators, into which the
// archive of this file name is unpacked; empty when the name is no archive to unpack.
std::u16string extractDestination(std::string_view fileName);

// True when the directory exists, is a directory and holds at least one entry. A directory
// that exists but cannot be listed counts as ready.
bool extractDirReady(const std::filesystem::path& directory);

// Unpacks every entry of `archive` into `destination` (created with its parents first),
// replacing files of the same name and leaving other files alone; entries that would land
// outside `destination` are refused. True only when every entry was written whole and the
// archive made no link: it fails when it holds a link, a device, a FIFO or a socket, and
// when a write fails (a full disk). Links that were in or above `destination` before are
// the player's: they are followed and stay. `keepResponsive` (when set) runs while the
// unpacking goes on, so a large archive does not freeze the window. Implemented by the
// platform layer: extract_win32.cpp (the system's tar.exe), extract_libarchive.cpp. When it
// fails and `why` is given, `why` says what failed, for the log: the entry and the reason.
// When `written` is given, the files the unpacking wrote are appended to it, so that the flush
// before the record takes those and no other file of the destination (one the player made
// read-only, or one the game holds, would fail it): libarchive names its entries; on Windows
// they are the files below `destination` that are new or whose last-write time moved, tar.exe
// being told to keep the time of its writing rather than the archive's.
bool extractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const KeepResponsive& keepResponsive, std::string* why = nullptr,
                    std::vector<std::filesystem::path>* written = nullptr);

} // namespace kelvard
