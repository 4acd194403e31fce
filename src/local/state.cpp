#include "local/state.h"

#include "common/text.h"

#include <fstream>

namespace kelvard {

namespace {

// The files are read as raw bytes and a CR before each LF is dropped, which is what reading
// them in Windows text mode does; so both platforms see the same lines.
bool readLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line))
        return false;
    if (!in.eof() && !line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// Splits "key value" at the last space; false when there is none or it comes first.
bool splitRecord(const std::string& text, std::string& key, std::string& value) {
    const std::size_t space = text.rfind(' ');
    if (space == std::string::npos || space == 0)
        return false;
    key = text.substr(0, space);
    value = normalizeChecksum(text.substr(space + 1));
    return true;
}

void readRecord(const std::string& line, UpdaterState& state) {
    static constexpr std::string_view kExtract = "extract ";
    const bool extracted = line.starts_with(kExtract);
    std::string key, value;
    if (!splitRecord(extracted ? line.substr(kExtract.size()) : line, key, value))
        return;
    // The first line with a key wins.
    (extracted ? state.extracted : state.files).emplace(std::move(key), std::move(value));
}

} // namespace

UpdaterState readUpdaterState(const std::filesystem::path& clientDirectory) {
    UpdaterState state;
    std::ifstream revision(clientDirectory / kRevisionFile, std::ios::binary);
    std::string line;
    if (revision && readLine(revision, line))
        state.revision = normalizeChecksum(line);

    std::ifstream verified(clientDirectory / kVerifiedFile, std::ios::binary);
    while (verified && readLine(verified, line))
        readRecord(line, state);
    return state;
}

bool writeUpdaterState(const std::filesystem::path& clientDirectory, const UpdaterState& state) {
    std::ofstream revision(clientDirectory / kRevisionFile, std::ios::binary | std::ios::trunc);
    std::ofstream verified(clientDirectory / kVerifiedFile, std::ios::binary | std::ios::trunc);
    if (!revision || !verified)
        return false;
    // CR LF on every platform, as the files have always been written.
    revision << state.revision << "\r\n";
    for (const auto& [path, checksum] : state.files)
        verified << path << ' ' << checksum << "\r\n";
    for (const auto& [name, checksum] : state.extracted)
        verified << "extract " << name << ' ' << checksum << "\r\n";
    verified.close();
    revision.close();
    return !verified.fail() && !revision.fail();
}

} // namespace kelvard
