// The update run: from the updater request to the game start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "local/state.h"
#include "updater/catalog.h"

namespace kelvard {

inline constexpr const char* kClientExe = "kelvard.exe";
inline constexpr const char* kClientDirectory = "client";

// The whole run for the client directory beside the launcher. True when the game was started;
// otherwise the reason is in the status line.
bool runUpdate();
// The same run for a given client directory.
bool runUpdate(const std::filesystem::path& clientDirectory);

// Whether the path names a regular file; an error of the file system counts as no.
bool isRegularFile(const std::filesystem::path& path);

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

bool installationReady(const std::filesystem::path& clientDirectory, const Catalog& catalog);
bool launchGame(const std::filesystem::path& clientDirectory);

// The share of the bar for the entry at `position` (from 1) of `count`: 80% split evenly
// from 10%, in truncating 32-bit arithmetic, at least 1% wide.
struct ProgressShare {
    std::int32_t base;
    std::int32_t span;
};
ProgressShare progressShare(std::int32_t position, std::int32_t count);

// The file synchronisation, entered when the installation is not current.
bool synchronise(const std::filesystem::path& clientDirectory, const Catalog& catalog,
                 const UpdaterState& old);

// Removed from the client directory after every synchronisation.
inline constexpr const char* kRemovalList[] = {"init.lua", "modules.otpkg", "mods.otpkg",
                                               "data-base.zip", "cacert.pem"};

} // namespace kelvard
