// The command line of each command, parsed once into typed options. A usage error is a value:
// the line kelvard-release prints for it (exit status 2).
#pragma once

#include "integrity/blocks.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// One command's arguments, split: its positional operands, and the value of each option
// given ("--url" -> value; a flag maps to "").
struct CommandLine {
    std::vector<std::string> operands;
    std::map<std::string, std::string> options;
};

// Options, or why the command line is refused. Exactly one of the two is meaningful.
template <typename Options> struct Parsed {
    Options options;
    std::string usageError; // empty when the options are usable
};

struct CatalogOptions {
    std::string release; // the release directory, as given (UTF-8)
    std::string url;
    std::vector<std::string> mirrors; // further stores' URLs for the same files, in order
    std::string revision;
    std::optional<std::string> binary;
    std::optional<std::string> output; // a file to replace; none or "-": standard output
    std::optional<std::string> key;    // the private key file that signs the answer
    std::uint64_t serial = 0;          // the signed answer's serial (with `key` only)
};

struct PublishOptions {
    std::string release; // the release directory, as given (UTF-8)
    std::string store;   // the store directory, as given (UTF-8)
    std::string url;     // the store's base URL, without a trailing '/'
    // Further stores' base URLs (without a trailing '/'), each serving a copy of the store.
    std::vector<std::string> mirrors;
    std::string revision;
    std::optional<std::string> binary;
    unsigned keep = 3;
    bool link = false;
    std::optional<std::string> key;          // the private key file that signs the answer
    std::vector<std::string> launchers = {}; // launcher builds to publish with it, as given
    // Files larger than this many bytes get a block index; none: no file does.
    std::optional<std::uint64_t> blocksAbove = kIndexedFileMinimum;
    // Files of the release with the earlier file each derives from (--base NEW=OLD), whose
    // copy a launcher may search when it has none of NEW, in the order given.
    std::vector<std::pair<std::string, std::string>> bases = {};
};

struct CheckOptions {
    std::string updater;
    unsigned connections = 4;
    std::vector<std::string> publicKeys; // points: an answer must be signed by one of them
    std::uint64_t minimumSerial = 0;     // the serial a launcher has installed at the most
};

struct KeygenOptions {
    std::string directory; // where release-key.pem and release-key.pub go, as given
};

inline constexpr unsigned kMostConnections = 32;

// Options as "--name value" or "--name=value", anywhere among the operands; "--" ends them.
// `command` is "catalog", "publish" or "check".
Parsed<CommandLine> splitCommandLine(std::string_view command,
                                     const std::vector<std::string>& arguments);

Parsed<CatalogOptions> catalogOptions(const std::vector<std::string>& arguments);
Parsed<PublishOptions> publishOptions(const std::vector<std::string>& arguments);
Parsed<CheckOptions> checkOptions(const std::vector<std::string>& arguments);
Parsed<KeygenOptions> keygenOptions(const std::vector<std::string>& arguments);

// A size as --blocks-above takes it: bytes, or a whole number of KiB, MiB or GiB ("512KiB",
// "1MiB", "64M"); "none" is nothing to index. Empty when the text is neither.
std::optional<std::optional<std::uint64_t>> blocksAboveOption(std::string_view text);

// The URL below which a published release's files lie.
std::string releaseUrl(const PublishOptions& options);
// The same below each mirror.
std::vector<std::string> releaseMirrors(const PublishOptions& options);

// Where the release's block indexes are served: beside its files, at the same paths.
std::string blocksUrl(const PublishOptions& options);

// Why the launcher could not fetch files below this URL; empty when it can.
std::string urlProblem(const std::string& url);

// Why the launcher would mistake this revision; empty when it would not.
std::string revisionProblem(const std::string& revision);

// Why a store cannot hold this revision: it names directories and goes into URLs as it
// stands. Empty when it can.
std::string storeRevisionProblem(const std::string& revision);

} // namespace kelvard
