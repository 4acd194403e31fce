// The command line: which command, its operands and options, and the help texts.
#include "release/commands.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>

namespace kelvard {

namespace {

constexpr std::string_view kOverview =
    R"(kelvard-release: makes, publishes and checks Kelvard releases for the launcher.

Usage:
  kelvard-release catalog RELEASE_DIR --url URL --revision REV [--binary NAME] [-o FILE]
  kelvard-release publish RELEASE_DIR --store STORE_DIR --url BASE_URL --revision REV
                          [--binary NAME] [--keep N] [--copy]
  kelvard-release check UPDATER_URL [--connections N]
  kelvard-release COMMAND --help

  catalog   writes the updater's answer for a release directory
  publish   puts a release into a file store and makes it the current one
  check     asks a live updater as a launcher does and fetches and verifies every file

Exit status: 0 done; 1 failed (one line says why); 2 refused: a usage error, or names that
players' launchers would misread (one line each).
)";

constexpr std::string_view kCatalogHelp =
    R"(Usage: kelvard-release catalog RELEASE_DIR --url URL --revision REV [--binary NAME] [-o FILE]

Writes the updater's answer for the release in RELEASE_DIR: every regular file below it with
its CRC-32, for launchers that fetch each file from URL/PATH.

PATH is the file's path below RELEASE_DIR with '/' between directories. Files are listed in
the byte order of their UTF-8 paths; the file named by --binary (by default kelvard.exe at
the top, when there is one) is the answer's "binary" entry, which launchers take last. Before
anything is written the answer is read back with the launcher's own reader and must give
exactly these files, url and revision.

  --url URL        the file store's URL for this release (http or https)
  --revision REV   the release's name; launchers compare it ignoring letter case and the
                   white space around it, and install again whenever it changes
  --binary NAME    the file (a path below RELEASE_DIR) for the "binary" entry
  -o FILE          write to FILE, replacing it in one step, instead of standard output

Refused, with one line "refused: NAME: why" each, exit status 2 and nothing written:
  - what the launcher's path rule refuses: "..", ".", a root or a drive, control
    characters, ':', Windows device names, names ending in a dot or a space, the
    launcher's own files (updater-revision.txt, updater-verified.txt, updater-lock);
  - names holding " \ or } (they break the answer the launcher reads), # or ? (they cut
    the download URL short), or % (the file store would read an escape);
  - names that are one file on Windows, where letter case does not count;
  - names that are not UTF-8, and archives whose unpacking place is refused;
  - symbolic links, devices, FIFOs and sockets: a release holds regular files.
Warned about with "warning: NAME: why", and listed all the same: names the launcher removes
from the top of the installation after every update (data-base.zip, init.lua, modules.otpkg,
mods.otpkg, cacert.pem), which every run would download again; X.part beside X, the name
through which the launcher downloads X; directories that hold no file; a release without
kelvard.exe at its top.

Exit status: 0 written; 1 failed; 2 refused or a usage error.
)";

constexpr std::string_view kPublishHelp =
    R"(Usage: kelvard-release publish RELEASE_DIR --store STORE_DIR --url BASE_URL --revision REV
                               [--binary NAME] [--keep N] [--link]

Publishes the release in RELEASE_DIR into the file store STORE_DIR, which a web server
serves at BASE_URL (deploy/nginx/kelvard.conf does):
  1. the files are copied to STORE_DIR/releases/REV/files/ and hashed as written, so the
     answer names exactly the bytes in the store;
  2. the answer (see "kelvard-release catalog --help"), with the url
     BASE_URL/releases/REV/files, goes to STORE_DIR/releases/REV/answer.json;
  3. STORE_DIR/current.json, the updater's answer to every launcher, is replaced by it in
     one step: a launcher sees the old release or the new one, never a mixture;
  4. releases older than the newest N are removed; the current one never is.
Names are refused and warned about as by catalog; a refusal publishes nothing.

REV goes into paths and URLs: 1 to 64 letters, digits, '.', '-' or '_', starting with a
letter or a digit. Each revision is published once: REV is refused when the store holds it
or ever did (STORE_DIR/history.txt lists them), because launchers that installed it would
take another release of the same name for the one they have.

  --keep N   keep the newest N releases (default 3); a launcher that read the previous
             answer just before the switch still fetches from its release
  --link     hard-link files to those in RELEASE_DIR where the file system allows, instead
             of copying them (or cloning them where the file system can). A linked file IS
             the release's file: it must be replaced (written aside and renamed over), never
             changed in place, while any release in the store uses it, or players get bytes
             that no longer match its checksum
  --copy     copy every file: the default, kept for scripts that ask for it
  --binary NAME, --url, --revision: as for catalog

Exit status: 0 published; 1 failed; 2 refused or a usage error.
)";

constexpr std::string_view kCheckHelp =
    R"(Usage: kelvard-release check UPDATER_URL [--connections N]

Asks the updater at UPDATER_URL for the current release exactly as a launcher does (the same
request and user agent), and reports what a launcher would do with the answer: stop with the
updater's error or another of its messages, or refuse a file's name. Then it fetches every
file from the file store, N at a time (default 4), checks each one's CRC-32 against the
answer, and sums up: files, bytes, missing, wrong. A progress bar shows on a terminal;
otherwise progress is plain lines.

Exit status: 0 when a launcher would install the release completely; 1 when it would not,
or the check itself failed; 2 for a usage error.
)";

struct Command {
    std::string_view name;
    std::string_view help;
    std::set<std::string> valueOptions;
    std::set<std::string> flags;
    std::size_t operands;
    int (*run)(const CommandLine&);
};

const Command kCommands[] = {
    {"catalog", kCatalogHelp, {"--url", "--revision", "--binary", "-o"}, {}, 1, runCatalog},
    {"publish",
     kPublishHelp,
     {"--store", "--url", "--revision", "--binary", "--keep"},
     {"--copy", "--link"},
     1,
     runPublish},
    {"check", kCheckHelp, {"--connections"}, {}, 1, runCheck},
};

bool wantsHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// Options as "--name value" or "--name=value", anywhere among the operands; "--" ends them.
int parse(const Command& command, const std::vector<std::string>& arguments, CommandLine& line) {
    const std::string more = " (see kelvard-release " + std::string(command.name) + " --help)";
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            line.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (command.flags.count(name) && equals == std::string::npos) {
            line.options[name] = "";
        } else if (command.valueOptions.count(name)) {
            if (equals != std::string::npos) {
                line.options[name] = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size()) {
                line.options[name] = arguments[++i];
            } else {
                return refuseWith(name + " needs a value" + more);
            }
        } else {
            return refuseWith("unknown option " + name + more);
        }
    }
    if (line.operands.size() != command.operands)
        return refuseWith(std::string(command.name) + " takes " +
                          (command.operands == 1 ? "one operand" : "operands") + ", not " +
                          std::to_string(line.operands.size()) + more);
    return kExitOk;
}

} // namespace

int failWith(const std::string& what) {
    printLine(stderr, "kelvard-release: " + what);
    return kExitFailed;
}

int refuseWith(const std::string& what) {
    printLine(stderr, "kelvard-release: " + what);
    return kExitRefused;
}

void printLine(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::string sizeText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

bool countOption(const CommandLine& line, const std::string& name, unsigned fallback,
                 unsigned& value) {
    const auto given = line.options.find(name);
    if (given == line.options.end()) {
        value = fallback;
        return true;
    }
    const std::string& text = given->second;
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = static_cast<unsigned>(std::stoul(text));
    return value >= 1;
}

int releaseMain(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        std::fwrite(kOverview.data(), 1, kOverview.size(), stderr);
        return kExitRefused;
    }
    const std::string& name = arguments.front();
    if (name == "--help" || name == "-h" || name == "help") {
        std::fwrite(kOverview.data(), 1, kOverview.size(), stdout);
        return kExitOk;
    }
    for (const Command& command : kCommands) {
        if (command.name != name)
            continue;
        const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
        if (wantsHelp(rest)) {
            std::fwrite(command.help.data(), 1, command.help.size(), stdout);
            return kExitOk;
        }
        CommandLine line;
        if (const int status = parse(command, rest, line); status != kExitOk)
            return status;
        return command.run(line);
    }
    return refuseWith("unknown command " + name + " (see kelvard-release --help)");
}

} // namespace kelvard
