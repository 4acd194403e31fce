// Fetching one release file through a ".part" file beside its target.
#pragma once

#include "common/callbacks.h"
#include "local/crypto.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvard {

// The file's URL: `path` unchanged when it is itself an http:// or https:// URL, otherwise
// `base` without its trailing '/' characters, one '/', and `path` without a doubled slash.
std::string joinUrl(const std::string& base, const std::string& path);

// The temporary file a download of `target` is written to: its path with ".part" appended.
std::filesystem::path partFile(const std::filesystem::path& target);

// Which step of a download failed.
enum class DownloadFault {
    none,
    transfer, // the exchange failed or the store answered outside 2xx; see `error`
    checksum, // the file arrived but its CRC-32 (or its SHA-256) is not the expected one
    placement // the verified file could not be moved over the target, or a link is in the way
};

struct DownloadResult {
    DownloadFault fault = DownloadFault::none;
    std::string error;     // the exchange's message, for a failed transfer
    std::uint32_t crc = 0; // the CRC-32 of the bytes received, unless the transfer failed
    std::string detail;    // for the log: what exactly failed, in the system's own words

    bool ok() const { return fault == DownloadFault::none; }
};

// Downloads `url` into target + ".part", verifies its CRC-32 text against `expected` (when
// not empty) and only then moves it over `target`. A failure leaves the old target intact,
// except when the old copy was removed and the move then failed: the verified new content is
// then still in the ".part" file.
DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            const std::string& expected, const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive);

// The same, when a signed answer also names the file's SHA-256: both must match before the
// file is moved over `target`.
DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            const std::string& expected, const Sha256Digest& expectedSha256,
                            const ProgressCallback& progress, const KeepResponsive& keepResponsive);

} // namespace kelvard
