// The rule for catalog paths: which ones name a file inside the client directory, and where
// that file lies. The launcher and the release command share it, so a release that one
// accepts is one the other installs, the same on every platform.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvard {

// A catalog path with one leading '/' removed.
std::string catalogRelative(std::string path);

// Why a relative path does not name a file inside the client directory. '/' and '\' both
// separate elements, on every platform.
enum class PathFault {
    none,
    empty,              // nothing to name
    notUtf8,            // the bytes are not well-formed UTF-8
    rooted,             // a root directory ('/' or '\' first) or a root name ("C:")
    parentElement,      // a ".." element
    currentElement,     // a "." at the end: the directory itself (inner ones fold away)
    controlCharacter,   // U+0000..U+001F, NUL included
    colon,              // a drive or an alternate data stream on Windows
    deviceName,         // CON, NUL, COM1... on Windows, with any extension, in any case
    trailingDotOrSpace, // Windows drops them, so the name would alias another
    stateFile,          // one of the launcher's own record files
    noFileName,         // a separator at the end: a directory, not a file
    tooLong             // an element no file system takes (the file's with ".part" after it)
};

// The longest name an element may have, in bytes (Linux; Windows counts 255 UTF-16 units,
// never more than the UTF-8 bytes).
inline constexpr std::size_t kLongestName = 255;
// What the download adds to the file's name while it arrives.
inline constexpr std::string_view kPartSuffix = ".part";

PathFault checkRelative(std::string_view relative);

// Whether a relative path names a file inside the client directory: no fault at all.
bool isValidRelative(std::string_view relative);

// The reason in a few plain words, for people (the release command).
std::string_view describe(PathFault fault);

// The path without its "." elements ("./data/./x.png" is "data/x.png"), separators as they
// were; a last element of "." stays. The record keeps the catalog's text; the file is here.
std::string withoutCurrentElements(std::string_view relative);

// What a relative path names on a case-insensitive file system: letters in one case (ASCII
// lowered, other letters by the uppercase table Windows compares names with), '\' read as
// '/', a run of separators as one and "." elements left out. Two paths with the same
// identity are one file on Windows.
std::string pathIdentity(std::string_view relative);

// The client directory joined with a valid relative path; '\' separates elements here too,
// so one catalog gives the same tree on every platform.
std::filesystem::path localPath(const std::filesystem::path& clientDirectory,
                                std::string_view relative);

// The last element of a relative path.
std::string fileNameOf(std::string_view relative);

// The part of `target` below `root`, element by element, compared lexically ("." for `root`
// itself); nothing when `target` does not lie below it.
std::optional<std::filesystem::path> pathBelow(const std::filesystem::path& root,
                                               const std::filesystem::path& target);

// The game, and the directory it lives in beside the launcher.
inline constexpr const char* kClientExe = "kelvard.exe";
inline constexpr const char* kClientDirectory = "client";

// Removed from the top of the client directory after every synchronisation.
inline constexpr const char* kRemovalList[] = {"init.lua", "modules.otpkg", "mods.otpkg",
                                               "data-base.zip", "cacert.pem"};

// The relative paths of one catalog met so far, keyed by what they name on a case-insensitive
// file system (pathIdentity).
using NamesSeen = std::map<std::string, std::string>;

// Notes `relative` in `seen`. False when an earlier entry names the same file in other words
// (kelvard.exe and KELVARD.EXE, a\b and a/b): on Windows one file would be written and
// recorded under two names. An entry repeated byte for byte is fine.
bool sameNameAsBefore(NamesSeen& seen, const std::string& relative);

// Whether the path names a regular file; an error of the file system counts as no.
bool isRegularFile(const std::filesystem::path& path);

} // namespace kelvard
