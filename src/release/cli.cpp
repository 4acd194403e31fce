// The command line: which command, its operands and options, and the help texts.
#include "release/commands.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace kelvard {

namespace {

constexpr std::string_view kOverview =
    R"(kelvard-release: makes, publishes and checks Kelvard releases for the launcher.

Usage:
  kelvard-release catalog RELEASE_DIR --url URL --revision REV [--binary NAME] [-o FILE]
                          [--mirror URL]... [--key FILE --serial N]
  kelvard-release publish RELEASE_DIR --store STORE_DIR --url BASE_URL --revision REV
                          [--mirror BASE_URL]... [--binary NAME] [--keep N] [--link]
                          [--key FILE] [--launcher FILE]...
  kelvard-release check UPDATER_URL [--connections N] [--public-key LINE [--min-serial N]]
  kelvard-release keygen DIR
  kelvard-release COMMAND --help

  catalog   writes the updater's answer for a release directory
  publish   puts a release into a file store and makes it the current one
  check     asks a live updater as a launcher does and fetches and verifies every file
  keygen    makes the key pair that signs releases

Exit status: 0 done; 1 failed (one line says why); 2 refused: a usage error, or names that
players' launchers would misread (one line each).
)";

// A raw literal, so the quotes and the backslash in the list of refused names stand unescaped. It
// ends at the first closing parenthesis directly followed by a double quote, so the text must not
// contain that pair.
constexpr std::string_view kCatalogHelp =
    R"(Usage: kelvard-release catalog RELEASE_DIR --url URL --revision REV [--binary NAME] [-o FILE]
                               [--mirror URL]... [--key FILE --serial N]

Writes the updater's answer for the release in RELEASE_DIR: every regular file below it with
its CRC-32, for launchers that fetch each file from URL/PATH.

PATH is the file's path below RELEASE_DIR with '/' between directories. Files are listed in
the byte order of their UTF-8 paths; the file named by --binary (by default kelvard.exe at
the top, when there is one) is the answer's "binary" entry, which launchers take last. Before
anything is written the answer is read back with the launcher's own reader and must give
exactly these files, url and revision.

  --url URL        the file store's URL for this release (http or https)
  --mirror URL     a further store's URL for the same files (repeatable, tried in the order
                   given): launchers fetch from URL and move a file to the next store when a
                   store fails it (network errors, 5xx, 4xx, or other bytes than the answer
                   names); launchers without mirror support ignore these
  --revision REV   the release's name; launchers compare it ignoring letter case and the
                   white space around it, and install again whenever it changes
  --binary NAME    the file (a path below RELEASE_DIR) for the "binary" entry
  -o FILE          write to FILE, replacing it in one step, instead of standard output
  --key FILE       sign the answer with the private key in FILE (keygen's release-key.pem):
                   it then also carries every file's SHA-256 and the serial N, and
                   launchers built with the key's public line take only such an answer
  --serial N       the signed release's serial; launchers refuse one lower than the serial
                   they installed, so it must grow with every signed release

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
                               [--mirror BASE_URL]... [--binary NAME] [--keep N] [--link]
                               [--key FILE] [--blocks-above SIZE] [--base NEW=OLD]...
                               [--launcher FILE]...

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
  --key FILE sign the answer (see "kelvard-release catalog --help"); its serial is one more
             than the store's last signed release (STORE_DIR/serial.txt keeps it)
  --blocks-above SIZE  write a block index for every file larger than SIZE (default 1MiB;
             bytes, or K/KiB, M/MiB, G/GiB) under STORE_DIR/releases/REV/blocks/ and name
             them in the answer, so launchers update those files by the bytes that changed;
             "none" writes none (the answer is then exactly what it was without indexes)
  --base NEW=OLD  the release file NEW derives from OLD, a file of an earlier release (say
             data/sounds-3.pak=data/sounds-2.pak; repeatable, split at the first '='): a
             launcher with no copy of NEW updates it from its copy of OLD, which it only
             reads. NEW must get a block index; OLD must be a name the launcher can place
  --mirror BASE_URL  a further server of a copy of STORE_DIR (a CDN, a fallback machine;
             repeatable): the answer names BASE_URL/releases/REV/files as a mirror (see
             "kelvard-release catalog --help"). Copy the release there before it is current
  --launcher FILE  a build of the launcher itself (repeatable: the Windows build and the
             Linux one), told apart by its content: a PE32+ executable for x86-64 is the
             windows-x64 build, an ELF64 x86-64 executable the linux-x64 one. It is copied to
             STORE_DIR/releases/REV/launchers/PLATFORM/ (as KelvardLauncher.exe or
             kelvard-launcher), hashed as written, and named in the answer's "launchers"
             member with its URL, size, CRC-32 and SHA-256 (signed with --key); launchers
             whose SHA-256 differs replace themselves with it. Sign the Windows build before:
             a launcher that carries a code signature takes only one by the same signer.
             Refused before anything is written: a file that cannot be read, one that is
             neither build, a second build for one platform
  --binary NAME, --url, --revision: as for catalog

Exit status: 0 published; 1 failed; 2 refused or a usage error.
)";

// Status 2 is narrower here than for catalog and publish: an answer that a launcher would refuse
// is what check is meant to find out, so it counts as 1, and 2 is left for usage errors.
constexpr std::string_view kCheckHelp =
    R"(Usage: kelvard-release check UPDATER_URL [--connections N] [--public-key LINE [--min-serial N]]

Asks the updater at UPDATER_URL for the current release exactly as a launcher does (the same
request and user agent), and reports what a launcher would do with the answer: stop with the
updater's error or another of its messages, or refuse a file's name. Then it fetches every
file from the file store, N at a time (default 4), checks each one's CRC-32 against the
answer, and sums up: files, bytes, missing, wrong; an answer with mirrors has every store
checked this way, one after the other. Launcher builds the answer names (publish --launcher)
are fetched with the files and checked by size, CRC-32 and SHA-256, a line each and a
summary line; one missing or wrong fails the check. A progress bar shows on a terminal;
otherwise progress is plain lines.

  --public-key LINE  check as a launcher built with this key does (given twice: with either
                     key, as while a key is rotated): the answer must be signed by it, and
                     every file's SHA-256 must be the signed one (a launcher build's
                     SHA-256 is then the one in the signed bytes)
  --min-serial N     and its serial must not be below N, the serial players installed

Exit status: 0 when a launcher would install the release completely; 1 when it would not,
or the check itself failed; 2 for a usage error.
)";

// One row of the command table. The views do not own their text, so they must point to something
// that outlives the table, as string literals do. `run` is a plain function pointer with the same
// signature for each command, which hides their different option types; a lambda fits it only when
// it captures nothing.
struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const std::vector<std::string>&);
};

// Parses the command's options once; a usage error ends the command before it starts.
template <typename Options>
int parseAndRun(Parsed<Options> (*parse)(const std::vector<std::string>&),
                int (*run)(const Options&), const std::vector<std::string>& arguments) {
    // Both function pointers share the type Options, so pairing one command's parser with
    // another's run function does not compile. `parsed` stays alive until run returns, which keeps
    // the reference passed to it valid.
    const Parsed<Options> parsed = parse(arguments);
    // An empty usageError is the only sign of success, so a parser must set a non-empty text for
    // whatever it rejects; otherwise the command would run with those options.
    if (!parsed.usageError.empty())
        return finish(refused(parsed.usageError));
    return run(parsed.options);
}

// Has to stand above kCommands, whose last row refers to it.
constexpr std::string_view kKeygenHelp =
    R"(Usage: kelvard-release keygen DIR

Makes the key pair that signs releases (ECDSA P-256): DIR/release-key.pem, the private key,
readable by its owner only, and DIR/release-key.pub, the public key as one line, which it
also prints. Launchers are built with that line (-DKELVARD_RELEASE_KEYS=LINE) and then take
only answers signed with the private key. Never replaces an existing key. Keep the private
key off every server: sign on the machine that builds the release.

Exit status: 0 made; 1 failed; 2 a key is there already, or a usage error.
)";

// The lambdas bind each parser to its run function, giving the one-argument form that Command::run
// needs. A new command takes a row here and its own help text, and must also be added to kOverview
// by hand, since that text is not built from this table. Names must differ, because the search
// stops at the first match.
const Command kCommands[] = {
    {"catalog", kCatalogHelp,
     [](const std::vector<std::string>& a) { return parseAndRun(catalogOptions, runCatalog, a); }},
    {"publish", kPublishHelp,
     [](const std::vector<std::string>& a) { return parseAndRun(publishOptions, runPublish, a); }},
    {"check", kCheckHelp,
     [](const std::vector<std::string>& a) { return parseAndRun(checkOptions, runCheck, a); }},
    {"keygen", kKeygenHelp,
     [](const std::vector<std::string>& a) { return parseAndRun(keygenOptions, runKeygen, a); }},
};

// Looks at each argument by itself, without knowing which ones are option values, so "-h" counts
// wherever it stands, even right after --revision. Only the exact spellings match, and an empty
// list gives false.
bool wantsHelp(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// Adds no newline, because the help texts end with their own. The status is handed back unchanged
// so that a caller can print and return in one statement.
int print(std::string_view text, std::FILE* stream, int status) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return status;
}

} // namespace

// Only builds the record; nothing is printed until it reaches finish.
Verdict failed(std::string what) {
    return {kExitFailed, std::move(what)};
}

Verdict refused(std::string what) {
    return {kExitRefused, std::move(what)};
}

// The message alone decides whether a line appears, and the status plays no part in that. For
// example, failed("disk full") prints "kelvard-release: disk full" and gives 1, while a default
// Verdict prints nothing and gives 0.
int finish(const Verdict& verdict) {
    if (!verdict.message.empty())
        printLine(stderr, "kelvard-release: " + verdict.message);
    return verdict.status;
}

void printLine(std::FILE* stream, const std::string& line) {
    // Written by length and not as a format string, so a '%' in a file name comes out as it is.
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    // Flushing after each line lets progress show at once when the output is a pipe or a file, and
    // keeps lines on standard output and standard error in the order they were written.
    std::fflush(stream);
}

int releaseMain(const std::vector<std::string>& arguments) {
    // Must come first: front() and begin() + 1 below need at least one argument.
    if (arguments.empty())
        return print(kOverview, stderr, kExitRefused);
    const std::string& name = arguments.front();
    // The bare word "help" is understood only in first place, and whatever follows it is ignored:
    // "help catalog" prints the general text, not catalog's.
    if (name == "--help" || name == "-h" || name == "help")
        return print(kOverview, stdout, kExitOk);
    // The comparison is exact and heeds letter case, so "Catalog" is an unknown command.
    const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return c.name == name; });
    // The end iterator points at no row, so this has to be settled before `command` is
    // dereferenced below.
    if (command == std::end(kCommands))
        return finish(refused("unknown command " + name + " (see kelvard-release --help)"));
    // The parsers get the arguments without the command's name: {"check", "URL"} becomes {"URL"},
    // and a command given alone leaves an empty list, which the parser then has to judge.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    // Asked before parsing, so "catalog --help" succeeds although the directory and the required
    // options are absent.
    if (wantsHelp(rest))
        return print(command->help, stdout, kExitOk);
    return command->run(rest);
}

} // namespace kelvard
