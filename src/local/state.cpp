#include "local/state.h"

#include "common/text.h"
#include "fs/guard.h"

#include <utility>

namespace kelvard {

namespace {

// "extract " before a record names an unpacked archive rather than a file.
constexpr std::string_view kExtract = "extract ";

// Takes the first line off `bytes`. A CR before its LF is dropped, which is what reading the
// file in Windows text mode does, so both platforms see the same lines; a last line without
// LF keeps its CR, and a final LF does not start another line.
std::string_view takeLine(std::string_view& bytes) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    if (end == std::string_view::npos) {
        bytes = {};
        return line;
    }
    bytes.remove_prefix(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Splits "key value" at the last space; false when there is none or it comes first.
bool splitRecord(std::string_view text, std::string& key, std::string& value) {
    const std::size_t space = text.rfind(' ');
    if (space == std::string_view::npos || space == 0)
        return false;
    key = text.substr(0, space);
    value = normalizeChecksum(std::string(text.substr(space + 1)));
    return true;
}

void readRecord(std::string_view line, UpdaterState& state) {
    const bool extracted = line.starts_with(kExtract);
    std::string key, value;
    if (!splitRecord(extracted ? line.substr(kExtract.size()) : line, key, value))
        return;
    // The first line with a key wins.
    (extracted ? state.extracted : state.files).emplace(std::move(key), std::move(value));
}

} // namespace

UpdaterState readUpdaterState(const std::filesystem::path& clientDirectory) {
    // Anything but a regular file (a FIFO, a directory, a device, a link) reads as missing.
    UpdaterState state;
    if (const auto revision = readRegularFile(clientDirectory / kRevisionFile)) {
        std::string_view bytes = *revision;
        state.revision = normalizeChecksum(std::string(takeLine(bytes)));
    }
    if (const auto verified = readRegularFile(clientDirectory / kVerifiedFile)) {
        for (std::string_view bytes = *verified; !bytes.empty();)
            readRecord(takeLine(bytes), state);
    }
    return state;
}

bool writeUpdaterState(const std::filesystem::path& clientDirectory, const UpdaterState& state) {
    // CR LF on every platform, as the files have always been written. Measured first: a
    // record of many files is one allocation, not a series of doublings.
    std::size_t size = 0;
    for (const auto& [path, checksum] : state.files)
        size += path.size() + checksum.size() + 3;
    for (const auto& [name, checksum] : state.extracted)
        size += kExtract.size() + name.size() + checksum.size() + 3;
    std::string verified;
    verified.reserve(size);
    const auto line = [&](std::string_view prefix, const std::string& key,
                          const std::string& checksum) {
        verified.append(prefix).append(key).append(1, ' ').append(checksum).append("\r\n");
    };
    for (const auto& [path, checksum] : state.files)
        line({}, path, checksum);
    for (const auto& [name, checksum] : state.extracted)
        line(kExtract, name, checksum);
    // The revision goes last: it is what lets a later run skip the check, so it must never
    // stand beside a record that did not reach the disk.
    return replaceFile(clientDirectory / kVerifiedFile, clientDirectory / kVerifiedTemporary,
                       verified) &&
           replaceFile(clientDirectory / kRevisionFile, clientDirectory / kRevisionTemporary,
                       state.revision + "\r\n");
}

std::uint64_t readInstalledSerial(const std::filesystem::path& clientDirectory) {
    const auto bytes = readRegularFile(clientDirectory / kSerialFile);
    if (!bytes)
        return 0;
    std::string_view rest = *bytes;
    return wholeNumber(takeLine(rest)).value_or(0);
}

bool writeInstalledSerial(const std::filesystem::path& clientDirectory, std::uint64_t serial) {
    return replaceFile(clientDirectory / kSerialFile, clientDirectory / kSerialTemporary,
                       std::to_string(serial) + "\r\n");
}

} // namespace kelvard
