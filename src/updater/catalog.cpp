#include "updater/catalog.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "updater/url.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace kelvard {

const char* const kDefaultUpdaterUrl = KELVARD_DEFAULT_UPDATER_URL;

std::string updaterUrl() {
    // The longest value the launcher takes is 1023 UTF-16 units; a longer one is never
    // truncated into some other URL.
    const std::u16string value = environmentVariable(kUpdaterUrlVariable);
    if (!value.empty() && value.size() < 1024)
        return utf8(value);
    return kDefaultUpdaterUrl;
}

namespace {

constexpr auto npos = std::string_view::npos;

std::string quoted(std::string_view key) {
    std::string needle = "\"";
    needle += key;
    needle += '"';
    return needle;
}

} // namespace

std::string jsonStringField(std::string_view json, std::string_view key, std::size_t start) {
    const std::string needle = quoted(key);
    const std::size_t at = json.find(needle, start);
    if (at == npos)
        return {};
    const std::size_t colon = json.find(':', at + needle.size());
    if (colon == npos)
        return {};
    const std::size_t open = json.find('"', colon + 1);
    if (open == npos)
        return {};
    const std::size_t close = json.find('"', open + 1);
    if (close == npos)
        return {};
    return std::string(json.substr(open + 1, close - open - 1));
}

namespace {

// Whether the '{' at `open` is the value of the key that ends at `behindKey`: only white
// space and the colon stand between them. "files":[] or "files":null followed by another
// object would otherwise take that object's members for files.
bool objectFollows(std::string_view json, std::size_t behindKey, std::size_t open) {
    const std::string_view between = json.substr(behindKey, open - behindKey);
    return std::count(between.begin(), between.end(), ':') == 1 &&
           between.find_first_not_of(" \t\n\r:") == npos;
}

// Members of the "files" object, paired purely by counting quotes up to its first '}'.
void scanFiles(std::string_view json, std::vector<CatalogFile>& files) {
    const std::size_t key = json.find(quoted("files"));
    if (key == npos)
        return;
    const std::size_t open = json.find('{', key);
    if (open == npos || !objectFollows(json, key + quoted("files").size(), open))
        return;
    const std::size_t end = json.find('}', open);
    if (end == npos)
        return;
    // Four quotes a member, and one more entry for "binary": a list of many thousand files
    // is one allocation, not a series of doublings.
    const auto quoteCount = std::count(json.begin() + open + 1, json.begin() + end, '"');
    files.reserve(static_cast<std::size_t>(quoteCount / 4) + 1);
    std::size_t cursor = open + 1;
    while (cursor < end) {
        std::size_t quotes[4];
        std::size_t from = cursor;
        for (std::size_t& q : quotes) {
            q = json.find('"', from);
            if (q == npos || q >= end)
                return;
            from = q + 1;
        }
        files.push_back({std::string(json.substr(quotes[0] + 1, quotes[1] - quotes[0] - 1)),
                         normalizeChecksum(
                             std::string(json.substr(quotes[2] + 1, quotes[3] - quotes[2] - 1)))});
        cursor = quotes[3] + 1;
    }
}

void scanBinary(std::string_view json, std::vector<CatalogFile>& files) {
    const std::size_t key = json.find(quoted("binary"));
    if (key == npos)
        return;
    std::string file = jsonStringField(json, "file", key);
    std::string checksum = jsonStringField(json, "checksum", key);
    // Tested before normalising: a checksum of white space alone still makes an entry.
    if (!file.empty() && !checksum.empty())
        files.push_back({std::move(file), normalizeChecksum(std::move(checksum))});
}

// The strings of the array that is the value of the first `key` in `json`: `"key": ["...",
// ...]`. Nothing when that value is anything but an array of strings.
std::optional<std::vector<std::string_view>> stringArray(std::string_view json,
                                                         std::string_view key) {
    const std::string quotedKey = quoted(key);
    const std::size_t at = json.find(quotedKey);
    if (at == npos)
        return std::nullopt;
    std::size_t cursor = json.find_first_not_of(" \t\n\r", at + quotedKey.size());
    if (cursor == npos || json[cursor] != ':')
        return std::nullopt;
    cursor = json.find_first_not_of(" \t\n\r", cursor + 1);
    if (cursor == npos || json[cursor] != '[')
        return std::nullopt;
    std::vector<std::string_view> strings;
    while (true) {
        cursor = json.find_first_not_of(" \t\n\r,", cursor + 1);
        if (cursor == npos || json[cursor] != '"')
            break;
        const std::size_t close = json.find('"', cursor + 1);
        if (close == npos)
            return std::nullopt;
        strings.push_back(json.substr(cursor + 1, close - cursor - 1));
        cursor = close;
    }
    if (cursor == npos || json[cursor] != ']')
        return std::nullopt;
    return strings;
}

// The URLs of "mirrors": `"mirrors": ["URL", ...]`. A launcher without mirrors never looks for
// this key, and it holds none of the keys it looks for. Anything but an array of strings (a
// release file named "mirrors" has a string) is none; a string that is no URL is skipped.
void scanMirrors(std::string_view json, std::vector<std::string>& mirrors) {
    const std::optional<std::vector<std::string_view>> strings = stringArray(json, "mirrors");
    if (!strings)
        return;
    mirrors.clear();
    for (const std::string_view text : *strings) {
        std::string value(text);
        if (parseUrl(value))
            mirrors.push_back(std::move(value));
    }
}

// The strings of "bases": [...] in the blocks member, each "<entry> <path>", for indexed
// entries in ascending order. Anything else names no base at all: the indexes still count.
void scanBases(std::string_view object, Catalog& catalog) {
    const std::optional<std::vector<std::string_view>> strings = stringArray(object, "bases");
    if (!strings)
        return;
    std::vector<std::string> bases(catalog.files.size());
    std::size_t next = 0; // entries ascend
    for (const std::string_view text : *strings) {
        const std::size_t space = text.find(' ');
        if (space == 0 || space == npos || space > 9 || space + 1 == text.size() ||
            text.substr(0, space).find_first_not_of("0123456789") != npos)
            return;
        const std::size_t entry = std::stoul(std::string(text.substr(0, space)));
        if (entry < next || entry >= catalog.indexed.size() || !catalog.indexed[entry])
            return;
        bases[entry] = std::string(text.substr(space + 1));
        next = entry + 1;
    }
    catalog.bases = std::move(bases);
}

// Where the object that is the value of the last `key` in `json` opens; nothing when that value
// is no object (a release file named like the key is followed by its checksum's string).
std::optional<std::size_t> lastObjectOf(std::string_view json, std::string_view key) {
    const std::string quotedKey = quoted(key);
    const std::size_t at = json.rfind(quotedKey);
    if (at == npos)
        return std::nullopt;
    const std::size_t open = json.find('{', at);
    if (open == npos || !objectFollows(json, at + quotedKey.size(), open))
        return std::nullopt;
    return open;
}

// The last "blocks" member whose value is an object: a file named "blocks" is followed by its
// checksum's string. Entry numbers out of order, repeated or past the files name no index at
// all: a launcher then fetches files whole.
void scanBlocks(std::string_view json, Catalog& catalog) {
    const std::optional<std::size_t> open = lastObjectOf(json, kBlocksMember);
    if (!open)
        return;
    const std::size_t close = json.find('}', *open);
    if (close == npos)
        return;
    const std::string_view object = json.substr(*open, close - *open);
    std::string url = jsonStringField(object, "url", 0);
    const std::string entries = jsonStringField(object, "entries", 0);
    if (url.empty() || entries.empty())
        return;
    std::vector<bool> indexed(catalog.files.size(), false);
    std::size_t next = 0; // entries ascend
    std::size_t cursor = 0;
    while (cursor < entries.size()) {
        const std::size_t end = std::min(entries.find(' ', cursor), entries.size());
        const std::string_view number(entries.data() + cursor, end - cursor);
        if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != npos)
            return;
        const std::size_t entry = std::stoul(std::string(number));
        if (entry < next || entry >= indexed.size())
            return;
        indexed[entry] = true;
        next = entry + 1;
        cursor = end + 1;
    }
    catalog.blocksUrl = std::move(url);
    catalog.indexed = std::move(indexed);
    scanBases(object, catalog);
}

// The decimal size of a build: digits only, not 0, and within 64 bits.
std::optional<std::uint64_t> buildSize(std::string_view text) {
    std::uint64_t size = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (text.empty() || text.front() == '-' || error != std::errc() ||
        end != text.data() + text.size() || size == 0)
        return std::nullopt;
    return size;
}

// A CRC-32 in hex: one to eight digits, normalised like a file's checksum.
bool crcText(std::string_view crc) {
    return !crc.empty() && crc.size() <= 8 &&
           std::all_of(crc.begin(), crc.end(), [](char c) { return hexDigitValue(c) >= 0; });
}

// One build from the text of its object, or nothing when any of its values is no value of a
// build: no launcher should fetch what it could not check.
std::optional<LauncherBuild> launcherBuild(std::string platform, std::string_view object) {
    if (platform != kWindowsLauncher && platform != kLinuxLauncher)
        return std::nullopt;
    std::string url = jsonStringField(object, "at", 0);
    const std::optional<std::uint64_t> size = buildSize(jsonStringField(object, "size", 0));
    std::string crc = normalizeChecksum(jsonStringField(object, "crc", 0));
    const std::optional<Sha256Digest> digest =
        sha256FromHex(normalizeChecksum(jsonStringField(object, "digest", 0)));
    if (!parseUrl(url) || !size || !crcText(crc) || !digest)
        return std::nullopt;
    return LauncherBuild{std::move(platform), std::move(url), *size, std::move(crc), *digest};
}

// The builds of the last "launchers" member whose value is an object of objects, one a
// platform; a file named "launchers" is followed by its checksum's string. The scan ends at
// the first member that is no object (its end cannot be told without parsing it). A platform
// named twice is taken from neither: the answer disagrees with itself about it.
void scanLaunchers(std::string_view json, std::vector<LauncherBuild>& launchers) {
    const std::optional<std::size_t> open = lastObjectOf(json, kLaunchersMember);
    if (!open)
        return;
    std::vector<LauncherBuild> found;
    std::vector<std::string> twice;
    std::vector<std::string> named;
    std::size_t cursor = *open + 1;
    while (true) {
        cursor = json.find_first_not_of(" \t\n\r,", cursor);
        if (cursor == npos || json[cursor] != '"')
            break;
        const std::size_t nameEnd = json.find('"', cursor + 1);
        if (nameEnd == npos)
            break;
        std::string platform(json.substr(cursor + 1, nameEnd - cursor - 1));
        const std::size_t build = json.find('{', nameEnd);
        if (build == npos || !objectFollows(json, nameEnd + 1, build))
            break;
        const std::size_t close = json.find('}', build);
        if (close == npos)
            break;
        if (std::find(named.begin(), named.end(), platform) != named.end())
            twice.push_back(platform);
        named.push_back(platform);
        if (auto read = launcherBuild(std::move(platform), json.substr(build, close - build)))
            found.push_back(std::move(*read));
        cursor = close + 1;
    }
    for (LauncherBuild& build : found) {
        if (std::find(twice.begin(), twice.end(), build.platform) == twice.end())
            launchers.push_back(std::move(build));
    }
}

} // namespace

std::vector<std::string> storesOf(const Catalog& catalog) {
    std::vector<std::string> stores{catalog.url};
    stores.insert(stores.end(), catalog.mirrors.begin(), catalog.mirrors.end());
    return stores;
}

std::string_view withoutByteOrderMark(std::string_view answer) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (answer.starts_with(kByteOrderMark))
        answer.remove_prefix(kByteOrderMark.size());
    return answer;
}

bool answerComplete(std::string_view json) {
    // One JSON value, object or array, whose brackets close in order outside strings, and
    // nothing but white space behind it. A cut answer leaves a bracket or a string open
    // wherever it was cut; nothing else is judged, since the scanner reads the rest.
    constexpr std::string_view kBlank = " \t\n\r";
    json = withoutByteOrderMark(json);
    std::size_t at = json.find_first_not_of(kBlank);
    if (at == npos || (json[at] != '{' && json[at] != '['))
        return false;
    std::string open; // the closing brackets still owed, innermost last
    bool inString = false;
    for (; at < json.size(); ++at) {
        const char c = json[at];
        if (inString) {
            if (c == '\\')
                ++at; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            open += c == '{' ? '}' : ']';
        } else if (c == '}' || c == ']') {
            if (open.empty() || open.back() != c)
                return false;
            open.pop_back();
            if (open.empty())
                return json.find_first_not_of(kBlank, at + 1) == npos;
        }
    }
    return false;
}

std::string answerRefusal(std::string_view json, const Catalog& catalog) {
    // The updater's own refusal comes first, even when it also sent a file URL.
    if (!catalog.error.empty())
        return catalog.error;
    if (catalog.url.empty())
        return std::string(texts::kNoFileUrl);
    // A cut answer would pass for a release with fewer files (or none).
    if (!answerComplete(json))
        return std::string(texts::kIncompleteAnswer);
    return {};
}

Catalog parseCatalog(std::string_view json) {
    Catalog catalog;
    catalog.error = jsonStringField(json, "error", 0);
    catalog.url = jsonStringField(json, "url", 0);
    scanMirrors(json, catalog.mirrors);
    catalog.revision = normalizeChecksum(jsonStringField(json, "revision", 0));
    scanFiles(json, catalog.files);
    scanBinary(json, catalog.files);
    scanBlocks(json, catalog);
    scanLaunchers(json, catalog.launchers);
    return catalog;
}

} // namespace kelvard
