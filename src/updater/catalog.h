// The updater exchange: which endpoint is asked, the fixed request, and how the answer text
// becomes a Catalog.
//
// The answer is JSON but is deliberately not parsed as JSON: it is scanned for a few quoted
// keys with plain character searches. Peers rely on exactly these rules, including what they
// tolerate and what they lose, so they must not be "improved" into a real parser.
#pragma once

#include "integrity/crypto.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

struct CatalogFile {
    std::string path;     // exactly as listed, leading '/' included
    std::string checksum; // normalised
};

// A build of the launcher itself that the answer names for one platform, so that a launcher
// of that platform can replace itself with it.
struct LauncherBuild {
    std::string platform; // kWindowsLauncher or kLinuxLauncher
    std::string url;      // absolute: where the store serves the build
    std::uint64_t size = 0;
    std::string checksum; // CRC-32, normalised like a file's
    Sha256Digest sha256 = {};
};

inline constexpr std::string_view kWindowsLauncher = "windows-x64";
inline constexpr std::string_view kLinuxLauncher = "linux-x64";

struct Catalog {
    std::string url;                  // base URL of the file store
    std::vector<std::string> mirrors; // base URLs of further stores with the same files
    std::string error;                // the updater's message to the player
    std::string revision;             // normalised release identifier
    std::vector<CatalogFile> files;   // answer order; the "binary" entry last
    // From a signed answer only (a launcher built with release keys): its serial, and one
    // SHA-256 a file, in the order of `files`. Empty otherwise.
    std::uint64_t serial = 0;
    std::vector<Sha256Digest> sha256;
    // Block indexes (docs/block-index.md): the URL they are under, joined with an entry's
    // path like the file's own URL, and which entries have one. Empty when the answer names
    // none: every file is then fetched whole.
    std::string blocksUrl = {};
    std::vector<bool> indexed = {};
    // For an indexed entry, an earlier catalog path (as listed) the publisher says it derives
    // from: that file's local copy may serve as the older copy when the entry's own path has
    // none. One a file, empty for none; empty when the answer names no base at all.
    std::vector<std::string> bases = {};
    // Launcher builds the answer names (at most one a platform); empty when it names none.
    std::vector<LauncherBuild> launchers = {};
};

// The member that names the block indexes, after "files":
//     "blocks": {"url": "<base URL>", "entries": "<entry numbers, from 0, in catalog order>",
//                "bases": ["<entry number> <earlier catalog path>", ...]}
// Launchers without block indexes look for none of these names; launchers of the first
// version with them read only "url" and "entries", which come first. Each base begins with
// digits, so no string of it is a key any launcher looks for.
inline constexpr std::string_view kBlocksMember = "blocks";

// The member that names the launcher builds, after "blocks" (before a signature's members):
//     "launchers": {"windows-x64": {"at": "<URL>", "size": "<bytes>", "crc": "<CRC-32>",
//                                   "digest": "<SHA-256, 64 hex digits>"}, "linux-x64": {...}}
// Launchers without self-update look for none of these names.
inline constexpr std::string_view kLaunchersMember = "launchers";

// The fixed 66-byte request body.
inline constexpr std::string_view kUpdaterRequest =
    R"({"version":0,"build":"launcher","os":"windows","platform":"win32"})";

inline constexpr const char* kUpdaterUrlVariable = "KELVARD_UPDATER_URL";

// The built-in endpoint, set when the launcher is configured.
extern const char* const kDefaultUpdaterUrl;

// KELVARD_UPDATER_URL when it holds 1 to 1023 UTF-16 units, otherwise kDefaultUpdaterUrl.
std::string updaterUrl();

// The string value behind the first occurrence of "key" (quotes included) at or after start:
// the text between the first two '"' after the next ':'. Empty when any of them is missing.
std::string jsonStringField(std::string_view json, std::string_view key, std::size_t start);

// The answer without a leading UTF-8 byte order mark, which some servers and editors put before
// a file's text and which is no part of the JSON.
std::string_view withoutByteOrderMark(std::string_view answer);

// Never fails; whatever cannot be found stays empty. Entries come from "files" only when its
// value is an object; mirrors from "mirrors" only when its value is an array of strings, each
// an http:// or https:// URL (others are skipped).
Catalog parseCatalog(std::string_view json);

// The stores a launcher fetches from, in the order it tries them: the answer's "url", then its
// mirrors.
std::vector<std::string> storesOf(const Catalog& catalog);

// Whether the answer arrived whole: one JSON object or array whose brackets close in order
// outside strings, with nothing but white space behind it. Any shape of a whole answer passes
// ("files":[], "files":null, "files" last), after a byte order mark too; an answer cut short
// (a connection closed early, a Content-Length shorter than the answer) leaves a bracket or a
// string open.
bool answerComplete(std::string_view json);

// Why a launcher stops at this 2xx answer before it looks at any file, in the status text it
// shows; empty when it goes on with `catalog`, the answer parsed. The run and the release
// command's check share it, so the check reports what players' launchers do.
std::string answerRefusal(std::string_view json, const Catalog& catalog);

} // namespace kelvard
