#include "release/answer.h"

#include "common/text.h"

#include <algorithm>

namespace kelvard {

namespace {

// Adds the quotes and copies the bytes between them unchanged, so the text must already be fit to
// stand inside a JSON string.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

std::string member(const CatalogFile& file) {
    return jsonString(file.path) + ": " + jsonString(file.checksum);
}

std::string launcherMember(const LauncherBuild& build) {
    return jsonString(build.platform) + ": {\"at\": " + jsonString(build.url) +
           ", \"size\": " + jsonString(std::to_string(build.size)) +
           ", \"crc\": " + jsonString(build.checksum) + ", \"digest\": " +
           jsonString(
               hexText({reinterpret_cast<const char*>(build.sha256.data()), build.sha256.size()})) +
           "}";
}

bool sameBuild(const LauncherBuild& a, const LauncherBuild& b) {
    return a.platform == b.platform && a.url == b.url && a.size == b.size &&
           a.checksum == b.checksum && a.sha256 == b.sha256;
}

std::string describeEntry(const CatalogFile& file) {
    return file.path + " (" + file.checksum + ")";
}

} // namespace

std::string answerText(const ReleaseAnswer& answer) {
    std::string text = "{\n";
    text += "  \"error\": \"\",\n";
    text += "  \"url\": " + jsonString(answer.url) + ",\n";
    if (!answer.mirrors.empty()) {
        text += "  \"mirrors\": [";
        for (std::size_t i = 0; i < answer.mirrors.size(); ++i)
            text += (i == 0 ? "" : ", ") + jsonString(answer.mirrors[i]);
        text += "],\n";
    }
    text += "  \"revision\": " + jsonString(answer.revision) + ",\n";
    const CatalogFile none;
    const CatalogFile& binary = answer.binary ? *answer.binary : none;
    text += "  \"binary\": {\"file\": " + jsonString(binary.path) +
            ", \"checksum\": " + jsonString(binary.checksum) + "},\n";
    text += "  \"files\": {";
    for (std::size_t i = 0; i < answer.files.size(); ++i)
        text += (i == 0 ? "\n    " : ",\n    ") + member(answer.files[i]);
    text += answer.files.empty() ? "}" : "\n  }";
    if (!answer.indexed.empty()) {
        std::string entries;
        for (const std::size_t entry : answer.indexed)
            entries += (entries.empty() ? "" : " ") + std::to_string(entry);
        text += ",\n  " + jsonString(kBlocksMember) +
                ": {\"url\": " + jsonString(answer.blocksUrl) +
                ", \"entries\": " + jsonString(entries);
        if (!answer.bases.empty()) {
            text += ", \"bases\": [";
            for (std::size_t i = 0; i < answer.bases.size(); ++i)
                text += (i == 0 ? "" : ", ") + jsonString(std::to_string(answer.bases[i].first) +
                                                          " " + answer.bases[i].second);
            text += "]";
        }
        text += "}";
    }
    if (!answer.launchers.empty()) {
        text += ",\n  " + jsonString(kLaunchersMember) + ": {";
        for (std::size_t i = 0; i < answer.launchers.size(); ++i)
            text += (i == 0 ? "\n    " : ",\n    ") + launcherMember(answer.launchers[i]);
        text += "\n  }";
    }
    text += "\n}\n";
    return text;
}

std::string readBackDifference(std::string_view text, const ReleaseAnswer& answer) {
    const Catalog catalog = parseCatalog(text);
    if (std::string stop = answerRefusal(text, catalog); !stop.empty())
        return "the launcher stops with \"" + stop + "\"";
    if (catalog.url != answer.url)
        return "the url reads as \"" + catalog.url + "\"";
    if (catalog.mirrors != answer.mirrors)
        return "the mirrors read as " + std::to_string(catalog.mirrors.size()) + " of " +
               std::to_string(answer.mirrors.size());
    if (catalog.revision != normalizeChecksum(answer.revision))
        return "the revision reads as \"" + catalog.revision + "\"";
    std::vector<CatalogFile> expected = answer.files;
    if (answer.binary)
        expected.push_back(*answer.binary);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i >= catalog.files.size())
            return "the launcher reads " + std::to_string(catalog.files.size()) + " of " +
                   std::to_string(expected.size()) + " files, up to " +
                   (i == 0 ? std::string("none") : describeEntry(catalog.files[i - 1]));
        const CatalogFile& read = catalog.files[i];
        if (read.path != expected[i].path || read.checksum != expected[i].checksum)
            return "file " + std::to_string(i + 1) + " reads as " + describeEntry(read) +
                   " instead of " + describeEntry(expected[i]);
    }
    if (catalog.files.size() > expected.size())
        return "the launcher reads more files than written, from " +
               describeEntry(catalog.files[expected.size()]);
    const std::size_t indexed =
        static_cast<std::size_t>(std::count(catalog.indexed.begin(), catalog.indexed.end(), true));
    if (indexed != answer.indexed.size() ||
        (!answer.indexed.empty() && catalog.blocksUrl != answer.blocksUrl))
        return "the launcher reads " + std::to_string(indexed) + " block indexes instead of " +
               std::to_string(answer.indexed.size());
    for (const std::size_t entry : answer.indexed) {
        if (entry >= catalog.indexed.size() || !catalog.indexed[entry])
            return "entry " + std::to_string(entry) + " reads without its block index";
    }
    if (!std::equal(catalog.launchers.begin(), catalog.launchers.end(), answer.launchers.begin(),
                    answer.launchers.end(), sameBuild))
        return "the launcher reads " + std::to_string(catalog.launchers.size()) +
               " launcher builds instead of " + std::to_string(answer.launchers.size()) +
               (catalog.launchers.size() == answer.launchers.size() ? ", or other values" : "");
    std::vector<std::string> bases;
    if (!answer.bases.empty()) {
        bases.resize(catalog.files.size());
        for (const auto& [entry, base] : answer.bases) {
            if (entry < bases.size())
                bases[entry] = base;
        }
    }
    if (catalog.bases != bases)
        return "the bases read as " +
               std::to_string(
                   std::count_if(catalog.bases.begin(), catalog.bases.end(),
                                 [](const std::string& base) { return !base.empty(); })) +
               " of " + std::to_string(answer.bases.size());
    return {};
}

} // namespace kelvard
