// The updater's answer as the release command writes it, and the proof that the launcher
// reads it back as written.
//
// Layout, one key or member a line:
//
//     {
//       "error": "",
//       "url": "https://files.example/releases/r7/files",
//       "mirrors": ["https://cdn.example/releases/r7/files", ...],
//       "revision": "r7",
//       "binary": {"file": "kelvard.exe", "checksum": "5d0a9c3e"},
//       "files": {
//         "data/things-alpha.zip": "1c291ca3",
//         ...
//       }
//     }
//
// The launcher finds each key as the first quoted occurrence of its name anywhere in the
// text, so every key comes before the first member name that could spell it: a release file
// named "error", "binary" or "file" stays a file. "binary" is always there, with empty values
// when the release names none, for the same reason. "files" lists every other file in the
// byte order of its UTF-8 path, '/' between directories; the launcher appends the "binary"
// entry after them. "mirrors" is written only for a release served from further stores, so
// an answer without them is what it always was; a launcher without mirrors skips it, since it
// is no key it looks for and its values (URLs) spell none. A release published with block
// indexes names them after "files", in a member no launcher without them looks for:
//
//       "blocks": {"url": "https://files.example/releases/r7/blocks", "entries": "0 5 9"}
//
// and, for files whose publisher names the earlier file each derives from, after "entries"
// (which launchers of the first version with indexes read alone):
//
//       "blocks": {"url": "...", "entries": "0 5 9", "bases": ["5 data/sounds-2.pak"]}
//
// Launcher builds published with the release come after everything else (so a signed
// answer's members follow them, and the signature covers them), in a member no launcher
// without self-update looks for, whose keys spell none that any launcher does:
//
//       "launchers": {
//         "windows-x64": {"at": "<URL>", "size": "<n>", "crc": "<hex>", "digest": "<hex>"},
//         "linux-x64": {...}
//       }
#pragma once

#include "updater/catalog.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvard {

struct ReleaseAnswer {
    std::string url;                // the file store's URL for this release
    std::string revision;           // as given; the launcher compares its normal form
    std::vector<CatalogFile> files; // relative paths in byte order, checksums as checksumText
    std::optional<CatalogFile> binary;
    std::vector<std::string> mirrors = {}; // further stores' URLs for it, in the order tried
    // Where the block indexes are, and which entries have one, numbered in the order the
    // launcher reads them ("files", then "binary"); none when empty.
    std::string blocksUrl = {};
    std::vector<std::size_t> indexed = {};
    // Indexed entries (numbered as above, ascending) with the earlier catalog path each derives
    // from; none when empty.
    std::vector<std::pair<std::size_t, std::string>> bases = {};
    std::vector<LauncherBuild> launchers = {}; // none: the answer has no "launchers" member
};

std::string answerText(const ReleaseAnswer& answer);

// What the launcher would read differently from `answer` in `text`, in a few words; empty
// when it reads exactly the url, the mirrors, the revision's normal form, no error, every file
// in order with the binary last, and every launcher build.
std::string readBackDifference(std::string_view text, const ReleaseAnswer& answer);

} // namespace kelvard
