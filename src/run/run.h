// The update run: from the updater request to the game start.
#pragma once

#include "local/paths.h"
#include "local/state.h"
#include "run/self_update.h"
#include "updater/catalog.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvard {

// The keys the launcher was built with (KELVARD_RELEASE_KEYS); none by default.
const std::vector<std::string>& builtInReleaseKeys();

// How the run goes: as the player asked, with the keys of the build.
struct RunOptions {
    // "--repair": nothing is taken on trust. The up-to-date and known-file shortcuts are
    // skipped, every file of the release is hashed and fetched again when it differs, every
    // archive is unpacked again; then the record is written and the game started as ever.
    bool repair = false;
    // The publisher's public keys (points, as publicKeyFromLine gives them) an answer must be
    // signed by: the build's own, from KELVARD_RELEASE_KEYS. None: answers are taken as the
    // updater sends them.
    std::vector<std::string> releaseKeys = builtInReleaseKeys();
    // The command line (the program's name left out), given as it is to a new build of the
    // launcher that takes over the run.
    std::vector<std::string> arguments = {};
    // Where the launcher is; nothing: this process (thisLauncher()).
    std::optional<LauncherPlace> launcher = {};
};

// The options of a command line (the program's name left out): "--repair" alone asks for a
// repair; anything else is a plain run, as if there were no arguments. The command line is
// kept whole for a successor.
RunOptions runOptionsFrom(const std::vector<std::string>& arguments);

enum class RunOutcome {
    started,       // the game was started
    failed,        // the reason is in the status line
    otherLauncher, // another launcher holds the client directory; nothing in it was touched
    handedOver,    // a new build of the launcher holds the installation and goes on with it
};

// The whole run for the client directory beside the launcher, holding the directory's lock
// from before anything in it is read until the run ends.
RunOutcome runUpdate(const RunOptions& options = {});
// The same run for a given client directory.
RunOutcome runUpdate(const std::filesystem::path& clientDirectory, const RunOptions& options = {});

// The process id of the launcher that holds the client directory beside this one; 0 when it
// cannot be told.
std::uint64_t otherLauncher();

bool installationReady(const std::filesystem::path& clientDirectory, const Catalog& catalog);

bool launchGame(const std::filesystem::path& clientDirectory);

} // namespace kelvard
