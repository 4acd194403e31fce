#include "local/paths.h"

#include "common/text.h"
#include "fs/files.h"
#include "fs/lock.h"
#include "local/state.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace kelvard {

namespace {

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// A drive ("C:x", "C:..\\x") is a root name on Windows even without a separator after it.
bool hasDrive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// A non-ASCII letter as Windows compares it in file names: its simple uppercase within the
// Basic Multilingual Plane (one unit to one unit), the table NTFS keeps on every volume.
char32_t upperOf(char32_t code) {
    struct Run {
        char32_t first, last, stride;
        std::int32_t delta;
    };
    static constexpr Run kRuns[] = {
#include "local/upper_table.inc"
    };
    const Run* run = std::upper_bound(std::begin(kRuns), std::end(kRuns), code,
                                      [](char32_t c, const Run& r) { return c < r.first; });
    if (run == std::begin(kRuns))
        return code;
    --run;
    if (code > run->last || (code - run->first) % run->stride != 0)
        return code;
    return static_cast<char32_t>(static_cast<std::int32_t>(code) + run->delta);
}

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// Windows opens a device for these names whatever follows the first dot, and ignores spaces
// before that dot: "nul", "NUL.txt" and "Com1 .tar.gz" are all devices, in any directory.
bool isDeviceName(std::string_view element) {
    std::string_view stem = element.substr(0, element.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    const std::string name = upperAscii(stem);
    if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL" || name == "CONIN$" ||
        name == "CONOUT$")
        return true;
    if (!name.starts_with("COM") && !name.starts_with("LPT"))
        return false;
    // A port number: a digit, or the superscript one, two or three that Windows counts too.
    static constexpr std::array<std::string_view, 13> kPorts = {
        "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    const std::string_view port = std::string_view(name).substr(3);
    return std::find(kPorts.begin(), kPorts.end(), port) != kPorts.end();
}

// Linux takes 255 bytes a name, Windows 255 UTF-16 units; UTF-8 never needs fewer bytes than
// UTF-16 units, so the bytes decide for both.
bool fitsAName(std::string_view element, std::size_t added) {
    return element.size() + added <= kLongestName;
}

PathFault checkElement(std::string_view element) {
    if (std::any_of(element.begin(), element.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return PathFault::controlCharacter;
    if (element.find(':') != std::string_view::npos)
        return PathFault::colon;
    if (element == "..")
        return PathFault::parentElement;
    if (element == ".")
        return PathFault::none; // the directory it stands in: folded away
    if (!element.empty() && (element.back() == '.' || element.back() == ' '))
        return PathFault::trailingDotOrSpace;
    if (isDeviceName(element))
        return PathFault::deviceName;
    return PathFault::none;
}

// The record files, and any temporary file named after them, belong to the launcher alone:
// a release that writes one could vouch for files it never delivered. So does the lock file:
// one delivered over it would leave the running launcher locking a file nobody else opens.
bool isStateFile(std::string_view relative) {
    static const std::string revision = pathIdentity(kRevisionFile);
    static const std::string verified = pathIdentity(kVerifiedFile);
    static const std::string lock = pathIdentity(kLockFile);
    static const std::string serial = pathIdentity(kSerialFile);
    const std::string identity = pathIdentity(relative);
    return identity.starts_with(revision) || identity.starts_with(verified) ||
           identity.starts_with(lock) || identity.starts_with(serial);
}

} // namespace

std::string catalogRelative(std::string path) {
    if (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    return path;
}

PathFault checkRelative(std::string_view relative) {
    if (relative.empty())
        return PathFault::empty;
    if (!isWellFormedUtf8(relative))
        return PathFault::notUtf8;
    if (isSeparator(relative.front()) || hasDrive(relative))
        return PathFault::rooted;
    // Folding "." must not leave a root behind: ".//x" would become "/x". That happens when an
    // empty element, not the last, follows nothing but "." elements.
    bool onlyCurrentSoFar = true;
    bool leavesRoot = false;
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        const std::string_view element = relative.substr(start, end - start);
        if (const PathFault fault = checkElement(element); fault != PathFault::none)
            return fault;
        // The file arrives under its name with ".part" after it, which must fit too.
        if (!fitsAName(element, end == relative.size() ? kPartSuffix.size() : 0))
            return PathFault::tooLong;
        leavesRoot = leavesRoot || (onlyCurrentSoFar && element.empty() && end < relative.size());
        onlyCurrentSoFar = onlyCurrentSoFar && element == ".";
        start = end + 1;
    }
    if (leavesRoot)
        return PathFault::rooted;
    if (isStateFile(relative))
        return PathFault::stateFile;
    // Downloading "dir/" would write "dir/.part" and then try to rename it onto a directory.
    if (isSeparator(relative.back()))
        return PathFault::noFileName;
    // "data/." is the directory itself, and so is "." alone.
    return fileNameOf(relative) == "." ? PathFault::currentElement : PathFault::none;
}

bool isValidRelative(std::string_view relative) {
    return checkRelative(relative) == PathFault::none;
}

std::string_view describe(PathFault fault) {
    switch (fault) {
    case PathFault::none:
        return "names a file inside the installation";
    case PathFault::empty:
        return "names nothing";
    case PathFault::notUtf8:
        return "is not UTF-8";
    case PathFault::rooted:
        return "starts at a root or a drive instead of inside the installation";
    case PathFault::parentElement:
        return "climbs out of its directory with \"..\"";
    case PathFault::currentElement:
        return "ends in a \".\" element, so it names a directory, not a file";
    case PathFault::controlCharacter:
        return "holds a control character";
    case PathFault::colon:
        return "holds a colon, which Windows reads as a drive or a data stream";
    case PathFault::deviceName:
        return "names a Windows device";
    case PathFault::trailingDotOrSpace:
        return "has a name ending in a dot or a space, which Windows drops";
    case PathFault::stateFile:
        return "names one of the launcher's own record files";
    case PathFault::noFileName:
        return "ends with a separator, so it names a directory, not a file";
    case PathFault::tooLong:
        return "has a name longer than file systems take (255 bytes, the file's own with "
               "\".part\" after it while it downloads)";
    }
    return "is not a valid path";
}

std::string withoutCurrentElements(std::string_view relative) {
    std::string folded;
    folded.reserve(relative.size());
    for (std::size_t start = 0; start <= relative.size();) {
        const std::size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
        const std::string_view element = relative.substr(start, end - start);
        // A "." and the separator behind it go; the last element stays whatever it is.
        if (element != "." || end == relative.size())
            folded.append(relative.substr(start, end + 1 - start));
        start = end + 1;
    }
    return folded;
}

std::string pathIdentity(std::string_view whole) {
    const std::string relative = withoutCurrentElements(whole);
    // Ill-formed UTF-8 is refused by the rule anyway; its bytes are kept as they are. Most
    // names are ASCII and need no such check.
    const bool ascii = std::all_of(relative.begin(), relative.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool decodable = !ascii && isWellFormedUtf8(relative);
    std::string identity;
    identity.reserve(relative.size());
    for (std::size_t i = 0; i < relative.size();) {
        const char c = relative[i];
        if (isSeparator(c)) {
            if (identity.empty() || identity.back() != '/')
                identity += '/';
            ++i;
        } else if (static_cast<unsigned char>(c) < 0x80 || !decodable) {
            identity += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ++i;
        } else {
            const char32_t upper = upperOf(decodeUtf8(relative, i));
            if (upper < 0x80) // U+0131 and U+017F: their uppercase is an ASCII letter
                identity += static_cast<char>(upper - U'A' + U'a');
            else
                appendUtf8(identity, upper);
        }
    }
    return identity;
}

std::filesystem::path localPath(const std::filesystem::path& clientDirectory,
                                std::string_view relative) {
    // "." elements are folded here rather than left to the system: not every path form
    // resolves them (Windows takes every element of a "\\?\" path literally).
    std::string portable = withoutCurrentElements(relative);
    std::replace(portable.begin(), portable.end(), '\\', '/');
    // Repeated separators go: an extended-length path takes every element verbatim, and an
    // empty one names nothing.
    return (clientDirectory / pathFromUtf8(portable).lexically_normal()).make_preferred();
}

std::string fileNameOf(std::string_view relative) {
    const std::size_t last = relative.find_last_of("/\\");
    return std::string(last == std::string_view::npos ? relative : relative.substr(last + 1));
}

std::optional<std::filesystem::path> pathBelow(const std::filesystem::path& root,
                                               const std::filesystem::path& target) {
    // Element by element: lexically_relative gives up on any element that reads as a drive,
    // as the "C:" inside an extended-length path ("\\?\C:\...") does.
    const std::filesystem::path base = root.lexically_normal();
    const std::filesystem::path full = target.lexically_normal();
    const auto [rest, below] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // A root written with a separator at its end ("client/") ends in an empty element.
    if (rest != base.end() && !(rest->empty() && std::next(rest) == base.end()))
        return std::nullopt;
    std::filesystem::path relative;
    for (auto element = below; element != full.end(); ++element)
        relative /= *element;
    if (relative.empty())
        return ".";
    if (*relative.begin() == "..")
        return std::nullopt;
    return relative;
}

bool isRegularFile(const std::filesystem::path& path) {
    return fileType(path) == FileType::regular; // an error counts as a missing file
}

bool sameNameAsBefore(NamesSeen& seen, const std::string& relative) {
    const auto [at, inserted] = seen.try_emplace(pathIdentity(relative), relative);
    return inserted || at->second == relative;
}

} // namespace kelvard
