// The launcher replacing itself with the build the updater's answer names for its platform.
//
// The launcher's name always holds a working launcher: the new build is downloaded and
// verified beside it as successorFile(name), started from there, and only once it holds the
// installation lock (its window shown) does it rename its own file over the launcher's name,
// in one atomic step. A build that does not come up within kSuccessorTimeout is removed and
// remembered in kRejectedFile, and the old launcher goes on with the update itself. Every
// state between the steps, and what the next run makes of it: docs/operators.md.
#pragma once

#include "fs/lock.h"
#include "integrity/crypto.h"
#include "updater/catalog.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvard {

// The digests of builds that did not come up, or that a signed launcher refused for their
// signature, one SHA-256 in hex a line, beside the launcher.
inline constexpr const char* kRejectedFile = "launcher-rejected.txt";
inline constexpr const char* kRejectedTemporary = "launcher-rejected.txt.tmp";

// A started build that has not taken the installation lock by then did not come up: a build
// that exits at once is seen at once, this bounds one that hangs.
inline constexpr std::chrono::seconds kSuccessorTimeout{30};
// How long a successor tries its rename while the old launcher is still ending (on Windows a
// running image cannot be replaced), or a scanner holds the file; then it leaves it to the
// next run.
inline constexpr std::chrono::seconds kRenameTimeout{5};

// Where a launcher is.
struct LauncherPlace {
    std::filesystem::path file; // the file this process runs from
    std::filesystem::path name; // the launcher's name, the one the player's shortcut names
    // Started by the launcher it replaces, from successorFile(name), and not yet renamed.
    bool successor = false;
};

// The file a new build is downloaded to and started from: the launcher's name with ".new"
// before its extension ("KelvardLauncher.new.exe", "kelvard-launcher.new").
std::filesystem::path successorFile(const std::filesystem::path& name);

// This process: launcherExecutable(), and a successor when it was started as one from the
// name successorFile gives.
LauncherPlace thisLauncher();

// The digests of kRejectedFile in `folder`; lines that are no digest are skipped.
std::vector<Sha256Digest> rejectedBuilds(const std::filesystem::path& folder);
// Adds `digest` to kRejectedFile in `folder`, on disk before it returns. False when it could
// not be written.
bool rejectBuild(const std::filesystem::path& folder, const Sha256Digest& digest);

enum class SelfUpdate {
    goOn,          // this launcher goes on with the update (with the lock it held)
    handedOver,    // a launcher started from the new build holds the installation: end now
    otherLauncher, // after an undo, another launcher took the installation meanwhile
};

// The successor's first step once it holds the lock: its own file renamed over the
// launcher's name, tried for kRenameTimeout. `place` then runs from the name; a rename left
// undone leaves it a successor, for the next run to finish.
void takeLauncherName(LauncherPlace& place);

// After the answer was accepted, with the installation lock taken: removes leftovers of a
// build no longer wanted, and when `catalog` names a build for this platform that differs
// from this launcher, is not rejected and can be written beside it, downloads and verifies
// it (and, when this launcher is signed, the build's signature and signer), releases `lock`
// and hands over to it with `arguments`. Takes `lock` again on an undo.
SelfUpdate updateLauncher(const Catalog& catalog, const LauncherPlace& place,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& clientDirectory, InstallationLock& lock);

} // namespace kelvard
