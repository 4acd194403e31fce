// Launcher builds that publish puts beside a release, for launchers to replace themselves
// with: which platform a build is for, told by its content (never by its name, which an
// operator may get wrong), and where the store keeps it.
#pragma once

#include "release/options.h"

#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// The first bytes of a build that tell its platform: the PE headers lie within them in every
// image a linker writes (the DOS stub is a few hundred bytes), the ELF header in its first 64
// and its program headers right behind.
inline constexpr std::size_t kLauncherHeadBytes = 4096;

// kWindowsLauncher for a PE32+ executable image for x86-64, kLinuxLauncher for an ELF64
// little-endian x86-64 executable (a position-independent one: with a dynamic loader, which a
// shared library lacks); empty otherwise, with `why` in a few words.
std::string launcherPlatform(std::string_view head, std::string& why);

// The name a build has in the store, fixed per platform: a player's launcher saves it under
// its own name, whatever the store calls it.
std::string_view storedLauncherName(std::string_view platform);

// The build's path below the release in the store, '/' between directories:
// launchers/PLATFORM/NAME.
std::string launcherPath(std::string_view platform);

// Where the store serves that build.
std::string launcherUrl(const PublishOptions& options, std::string_view platform);

struct LauncherFile {
    std::string source; // as given (UTF-8)
    std::string platform;
};

struct LauncherPlan {
    std::vector<LauncherFile> builds; // in the order given
    std::string refusal;              // "FILE: why" for the first that cannot go; empty: none
};

// Reads the head of each file and tells its platform. Refused: a file that cannot be read,
// one that is no launcher build for a platform launchers run on, a second build for one
// platform.
LauncherPlan planLaunchers(const std::vector<std::string>& files);

} // namespace kelvard
