#include "release/options.h"

#include "common/text.h"
#include "release/names.h"
#include "updater/signed_answer.h"
#include "updater/url.h"

#include <algorithm>
#include <set>

namespace kelvard {

namespace {

// A name found in neither set is an unknown option for that command, even if another command takes
// it.
struct Syntax {
    std::string_view command;
    std::set<std::string> valueOptions;
    std::set<std::string> flags;
};

const Syntax kSyntaxes[] = {
    {"catalog", {"--url", "--mirror", "--revision", "--binary", "-o", "--key", "--serial"}, {}},
    {"publish",
     {"--store", "--url", "--mirror", "--revision", "--binary", "--keep", "--key", "--launcher",
      "--blocks-above", "--base"},
     {"--copy", "--link"}},
    {"check", {"--connections", "--public-key", "--min-serial"}, {}},
    {"keygen", {}, {}},
};

// Options that may be given more than once: their values are kept, with this character
// between them, which none of them holds (a key line has no ';', a URL no control character).
std::optional<char> repeats(const std::string& name) {
    if (name == "--public-key")
        return ';';
    if (name == "--mirror" || name == "--base")
        return '\n';
    if (name == "--launcher") // a file name may hold any character but NUL
        return '\0';
    return std::nullopt;
}

std::string seeHelp(std::string_view command) {
    return " (see kelvard-release " + std::string(command) + " --help)";
}

// A single "-" is too short to be an option and counts as an operand.
bool isOption(const std::string& argument) {
    return argument.size() >= 2 && argument[0] == '-';
}

// Takes the option at arguments[i] (and its value, moving i past it); the usage error if any.
std::string takeOption(const Syntax& syntax, const std::vector<std::string>& arguments,
                       std::size_t& i, CommandLine& line) {
    const std::string& argument = arguments[i];
    // Only the first '=' separates, so a value may contain more of them. Without one, the position
    // is npos and substr yields the whole argument as the name.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    // A flag written with '=' falls through to the value options and ends as unknown, because
    // flags carry no value.
    if (syntax.flags.count(name) && equals == std::string::npos) {
        line.options[name] = "";
        return {};
    }
    if (!syntax.valueOptions.count(name))
        return "unknown option " + name + seeHelp(syntax.command);
    std::string value;
    if (equals != std::string::npos)
        value = argument.substr(equals + 1);
    else if (i + 1 < arguments.size())
        value = arguments[++i];
    else
        return name + " needs a value" + seeHelp(syntax.command);
    const auto given = line.options.find(name);
    // Two mirrors A and B are stored as A, a line break, then B; the first occurrence has nothing
    // to join and goes through the plain assignment.
    if (const std::optional<char> between = repeats(name); between && given != line.options.end())
        given->second += *between + value;
    else
        line.options[name] = value;
    return {};
}

// Options and the operand may come in either order until "--", after which everything is an
// operand, including names that start with '-'. Success guarantees exactly one operand, which is
// why the callers read operands[0] without a test.
std::string split(const Syntax& syntax, const std::vector<std::string>& arguments,
                  CommandLine& line) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (optionsEnded || !isOption(arguments[i])) {
            line.operands.push_back(arguments[i]);
        } else if (arguments[i] == "--") {
            optionsEnded = true;
        } else if (std::string error = takeOption(syntax, arguments, i, line); !error.empty()) {
            return error;
        }
    }
    if (line.operands.size() != 1)
        return std::string(syntax.command) + " takes one operand, not " +
               std::to_string(line.operands.size()) + seeHelp(syntax.command);
    return {};
}

// Keeps "not given" apart from "given as empty", a difference that the checks on optional settings
// depend on.
std::optional<std::string> optionValue(const CommandLine& line, const std::string& name) {
    const auto given = line.options.find(name);
    if (given == line.options.end())
        return std::nullopt;
    return given->second;
}

// The option's value as a count of 1 to 9999, `fallback` when it is not given.
std::optional<unsigned> countOption(const CommandLine& line, const std::string& name,
                                    unsigned fallback) {
    const std::optional<std::string> text = optionValue(line, name);
    if (!text)
        return fallback;
    // The limit of four digits is tested before the conversion, so stoul cannot overflow or throw.
    // "007" gives 7, while "0", "-1" and "10000" give nothing.
    if (text->empty() || text->size() > 4 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto value = static_cast<unsigned>(std::stoul(*text));
    return value >= 1 ? std::optional<unsigned>(value) : std::nullopt;
}

// A whole number of up to 19 digits; nothing for anything else.
std::optional<std::uint64_t> serialOption(const std::optional<std::string>& text) {
    return text ? wholeNumber(*text) : std::nullopt;
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// The release URLs add their own slash after the base, and mirrors are compared as text, so both
// need a single spelling of the end.
std::string withoutTrailingSlashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// Every value of a repeatable option, in order.
std::vector<std::string> repeatedValues(const CommandLine& line, const std::string& name) {
    std::vector<std::string> values;
    const std::optional<std::string> given = optionValue(line, name);
    if (!given)
        return values;
    const char between = *repeats(name);
    std::string_view rest = *given;
    while (true) {
        const std::size_t end = std::min(rest.find(between), rest.size());
        values.emplace_back(rest.substr(0, end));
        if (end == rest.size())
            return values;
        rest.remove_prefix(end + 1);
    }
}

// Every --mirror given, in order, without trailing slashes.
std::vector<std::string> mirrorOptions(const CommandLine& line) {
    std::vector<std::string> mirrors = repeatedValues(line, "--mirror");
    for (std::string& mirror : mirrors)
        mirror = withoutTrailingSlashes(std::move(mirror));
    return mirrors;
}

// Every --base NEW=OLD given, split at the first '='; empty names are kept for the rules to
// refuse.
std::vector<std::pair<std::string, std::string>> baseOptions(const CommandLine& line) {
    std::vector<std::pair<std::string, std::string>> bases;
    for (const std::string& given : repeatedValues(line, "--base")) {
        const std::size_t equals = given.find('=');
        if (equals == std::string::npos)
            bases.emplace_back(given, "");
        else
            bases.emplace_back(given.substr(0, equals), given.substr(equals + 1));
    }
    return bases;
}

// The first --base whose names a launcher could not take, or that names a file twice.
std::string baseProblem(const PublishOptions& options) {
    for (std::size_t i = 0; i < options.bases.size(); ++i) {
        const auto& [file, base] = options.bases[i];
        const std::string given = "--base " + file + "=" + base;
        if (file.empty() || base.empty())
            return given + ": takes NEW=OLD, two catalog paths";
        for (const std::string& name : {file, base}) {
            if (const std::string why = nameRefusal(name, releaseUrl(options)); !why.empty())
                return given + ": " + name + " " + why;
        }
        for (std::size_t j = 0; j < i; ++j) {
            if (options.bases[j].first == file)
                return given + ": " + file + " has a base already";
        }
    }
    return {};
}
// The first mirror the launcher could not use, or one that repeats a store: its usage error.
std::string mirrorProblem(const std::string& url, const std::vector<std::string>& mirrors) {
    for (std::size_t i = 0; i < mirrors.size(); ++i) {
        if (const std::string problem = urlProblem(mirrors[i]); !problem.empty())
            return "--mirror " + mirrors[i] + ": " + problem;
        if (mirrors[i] == url ||
            std::find(mirrors.begin(), mirrors.begin() + static_cast<std::ptrdiff_t>(i),
                      mirrors[i]) != mirrors.begin() + static_cast<std::ptrdiff_t>(i))
            return "--mirror " + mirrors[i] + ": names a store already given";
    }
    return {};
}

// The first usage error among the rules of publish's options, in the order they are told.
std::string publishProblem(const CommandLine& line, const PublishOptions& options) {
    for (const char* required : {"--store", "--url", "--revision"}) {
        if (!line.options.count(required))
            return "publish needs --store, --url and --revision" + seeHelp("publish");
    }
    if (!countOption(line, "--keep", options.keep))
        return "--keep takes a count of at least 1";
    if (const std::string problem = storeRevisionProblem(options.revision); !problem.empty())
        return "--revision " + options.revision + ": " + problem;
    if (const std::optional<std::string> size = optionValue(line, "--blocks-above");
        size && !blocksAboveOption(*size))
        return "--blocks-above takes a size (1MiB, 512KiB, 4194304) or none";
    if (const std::string problem = urlProblem(options.url); !problem.empty())
        return "--url " + options.url + ": " + problem;
    if (const std::string problem = urlProblem(releaseUrl(options)); !problem.empty())
        return "--url " + options.url + ": the release's URL " + problem;
    if (std::string problem = mirrorProblem(options.url, options.mirrors); !problem.empty())
        return problem;
    for (const std::string& mirror : releaseMirrors(options)) {
        if (const std::string problem = urlProblem(mirror); !problem.empty())
            return "--mirror: the release's URL " + mirror + " " + problem;
    }
    return baseProblem(options);
}

} // namespace

// An unknown command and a bad argument both arrive as usageError, so the caller has a single
// thing to test.
Parsed<CommandLine> splitCommandLine(std::string_view command,
                                     const std::vector<std::string>& arguments) {
    Parsed<CommandLine> parsed;
    const auto syntax = std::find_if(std::begin(kSyntaxes), std::end(kSyntaxes),
                                     [&](const Syntax& s) { return s.command == command; });
    if (syntax == std::end(kSyntaxes))
        parsed.usageError = "unknown command " + std::string(command);
    else
        parsed.usageError = split(*syntax, arguments, parsed.options);
    return parsed;
}

Parsed<CatalogOptions> catalogOptions(const std::vector<std::string>& arguments) {
    const Parsed<CommandLine> line = splitCommandLine("catalog", arguments);
    if (!line.usageError.empty())
        return {{}, line.usageError};
    const CommandLine& given = line.options;
    // The structure is filled before the required options are checked; absent ones are empty here
    // and are refused below before it is returned.
    CatalogOptions options{given.operands[0],
                           optionValue(given, "--url").value_or(""),
                           mirrorOptions(given),
                           optionValue(given, "--revision").value_or(""),
                           optionValue(given, "--binary"),
                           optionValue(given, "-o"),
                           optionValue(given, "--key"),
                           0};
    if (!given.options.count("--url") || !given.options.count("--revision"))
        return {{}, "catalog needs --url and --revision" + seeHelp("catalog")};
    // A store counts its signed releases; a catalog alone must be told which it is.
    if (options.key.has_value() != (given.options.count("--serial") > 0))
        return {{}, "--key and --serial go together" + seeHelp("catalog")};
    if (options.key) {
        const std::optional<std::uint64_t> serial = serialOption(optionValue(given, "--serial"));
        if (!serial)
            return {{}, "--serial takes a whole number"};
        options.serial = *serial;
    }
    if (const std::string problem = urlProblem(options.url); !problem.empty())
        return {{}, "--url " + options.url + ": " + problem};
    // The catalog's URL keeps the spelling it was given with; its slashes are removed only for
    // this comparison, so that a mirror differing just in a final slash is found to repeat it.
    if (std::string problem = mirrorProblem(withoutTrailingSlashes(options.url), options.mirrors);
        !problem.empty())
        return {{}, std::move(problem)};
    // This is the looser of the two revision rules, as here the revision is not used to build a
    // URL.
    if (const std::string problem = revisionProblem(options.revision); !problem.empty())
        return {{}, "--revision: " + problem};
    return {options, {}};
}

Parsed<PublishOptions> publishOptions(const std::vector<std::string>& arguments) {
    const Parsed<CommandLine> line = splitCommandLine("publish", arguments);
    if (!line.usageError.empty())
        return {{}, line.usageError};
    const CommandLine& given = line.options;
    PublishOptions options;
    options.release = given.operands[0];
    options.store = optionValue(given, "--store").value_or("");
    options.url = withoutTrailingSlashes(optionValue(given, "--url").value_or(""));
    options.mirrors = mirrorOptions(given);
    options.revision = optionValue(given, "--revision").value_or("");
    options.binary = optionValue(given, "--binary");
    options.keep = countOption(given, "--keep", options.keep).value_or(0);
    options.link = given.options.count("--link") > 0;
    options.key = optionValue(given, "--key");
    options.launchers = repeatedValues(given, "--launcher");
    options.bases = baseOptions(given);
    if (const std::optional<std::string> size = optionValue(given, "--blocks-above"))
        options.blocksAbove = blocksAboveOption(*size).value_or(options.blocksAbove);
    if (std::string problem = publishProblem(given, options); !problem.empty())
        return {{}, std::move(problem)};
    return {options, {}};
}

Parsed<CheckOptions> checkOptions(const std::vector<std::string>& arguments) {
    const Parsed<CommandLine> line = splitCommandLine("check", arguments);
    if (!line.usageError.empty())
        return {{}, line.usageError};
    // Without the option the count is 4. countOption accepts up to 9999, so the upper bound is
    // enforced separately here.
    const std::optional<unsigned> connections = countOption(line.options, "--connections", 4);
    if (!connections || *connections > kMostConnections)
        return {{}, "--connections takes a count from 1 to " + std::to_string(kMostConnections)};
    const std::string& updater = line.options.operands[0];
    // No release path is appended to this URL, so it only has to parse; the further rules of
    // urlProblem are not applied.
    if (!parseUrl(updater))
        return {{}, updater + ": not a URL the launcher can use"};
    CheckOptions options{updater, *connections, {}, 0};
    if (const std::optional<std::string> keys = optionValue(line.options, "--public-key")) {
        std::optional<std::vector<std::string>> points = publicKeysFromList(*keys);
        // A key option that yields no key is an error, so asking for a key cannot end in a check
        // without one.
        if (!points || points->empty())
            return {{}, "--public-key takes a line that kelvard-release keygen printed"};
        options.publicKeys = std::move(*points);
    }
    if (line.options.options.count("--min-serial")) {
        const auto serial = serialOption(optionValue(line.options, "--min-serial"));
        if (!serial)
            return {{}, "--min-serial takes a whole number"};
        // Tested after the keys have been read, because it depends on the list they fill; the
        // order of the options on the command line does not matter.
        if (options.publicKeys.empty())
            return {{}, "--min-serial goes with --public-key" + seeHelp("check")};
        options.minimumSerial = *serial;
    }
    return {options, {}};
}

Parsed<KeygenOptions> keygenOptions(const std::vector<std::string>& arguments) {
    const Parsed<CommandLine> line = splitCommandLine("keygen", arguments);
    if (!line.usageError.empty())
        return {{}, line.usageError};
    return {{line.options.operands[0]}, {}};
}

std::optional<std::optional<std::uint64_t>> blocksAboveOption(std::string_view text) {
    if (text == "none")
        return std::optional<std::uint64_t>();
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    const std::string_view unit = text.substr(digits);
    const struct {
        std::string_view name;
        unsigned shift;
    } units[] = {{"", 0}, {"K", 10}, {"KiB", 10}, {"M", 20}, {"MiB", 20}, {"G", 30}, {"GiB", 30}};
    const auto named = std::find_if(std::begin(units), std::end(units),
                                    [&](const auto& u) { return u.name == unit; });
    if (digits == 0 || digits > 19 || named == std::end(units))
        return std::nullopt;
    const std::uint64_t count = std::stoull(std::string(text.substr(0, digits)));
    if (count > (~std::uint64_t{0} >> named->shift))
        return std::nullopt;
    return std::optional<std::uint64_t>(count << named->shift);
}

// Expects a base without trailing slashes and a revision that passed storeRevisionProblem. With
// revision r12 the result is the base followed by /releases/r12/files.
std::string releaseUrl(const PublishOptions& options) {
    return options.url + "/releases/" + options.revision + "/files";
}

// Gives one URL per mirror, in the order of the options, with the same path below each base as on
// the main store.
std::vector<std::string> releaseMirrors(const PublishOptions& options) {
    std::vector<std::string> mirrors;
    for (const std::string& mirror : options.mirrors)
        mirrors.push_back(mirror + "/releases/" + options.revision + "/files");
    return mirrors;
}

// The blocks lie beside the files directory, not in it, so their paths cannot coincide with those
// of release files.
std::string blocksUrl(const PublishOptions& options) {
    return options.url + "/releases/" + options.revision + "/blocks";
}

// The result is worded to follow the URL in a message, and is empty when the URL can be used.
// Specific faults are tested before the general parse, so the operator is told the most precise
// reason. The scheme must be in lower case.
std::string urlProblem(const std::string& url) {
    if (url.empty())
        return "is empty";
    if (hasControlCharacter(url) || url.find_first_of("\"\\") != std::string::npos)
        return "holds a control character, '\"' or '\\', which the answer cannot carry";
    if (url.find_first_of("?#") != std::string::npos)
        return "holds '?' or '#': file paths are appended to it, and would be cut off";
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return "is not an http:// or https:// URL";
    if (!parseUrl(url))
        return "is not a URL the launcher can use";
    return {};
}

std::string revisionProblem(const std::string& revision) {
    // The normalised form is tested, not the raw text, so a revision that normalises to nothing is
    // refused as well.
    if (normalizeChecksum(revision).empty())
        return "is empty; launchers install a release without one on every run";
    if (hasControlCharacter(revision) || revision.find_first_of("\"\\") != std::string::npos)
        return "holds a control character, '\"' or '\\', which the answer cannot carry";
    return {};
}

std::string storeRevisionProblem(const std::string& revision) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    };
    // The emptiness test comes first, which makes reading revision[0] valid. As '/' is not among
    // the allowed characters, the revision stays one segment of the release URL, and the rule for
    // the first character excludes "." and "..", which would point to another directory.
    if (revision.empty() || revision.size() > 64 ||
        !std::all_of(revision.begin(), revision.end(), allowed) || revision[0] == '.' ||
        revision[0] == '-' || revision[0] == '_')
        return "must be 1 to 64 letters, digits, '.', '-' or '_', starting with a letter or a "
               "digit";
    return {};
}

} // namespace kelvard
