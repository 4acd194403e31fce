#include "updater/download.h"

#include "common/system.h"
#include "common/text.h"
#include "local/checksum.h"
#include "local/files.h"
#include "local/paths.h"
#include "updater/http.h"

namespace kelvard {

std::string joinUrl(const std::string& base, const std::string& path) {
    // Case-sensitive on purpose: "HTTP://..." counts as a relative path.
    if (path.starts_with("http://") || path.starts_with("https://"))
        return path;
    std::string joined = base;
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    if (!path.empty() && path.front() == '/')
        return joined + path;
    return joined + "/" + path;
}

std::filesystem::path partFile(const std::filesystem::path& target) {
    std::filesystem::path part = target;
    part += pathFromUtf8(kPartSuffix);
    return part;
}

namespace {

std::string digestText(const Sha256Digest& digest) {
    return hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

DownloadResult fetch(const std::string& url, const std::filesystem::path& target,
                     const std::string& expected, const Sha256Digest* expectedSha256,
                     const ProgressCallback& progress, const KeepResponsive& keepResponsive) {
    const std::filesystem::path part = partFile(target);
    // A failure here shows up as a transfer that cannot open its file.
    makeDirectories(target.parent_path());

    HttpResult result;
    if (!httpRequest(url, "GET", {}, &part, result, progress, keepResponsive,
                     expectedSha256 ? BodyDigest::sha256Too : BodyDigest::crcOnly)) {
        removeFile(part);
        return {DownloadFault::transfer, std::move(result.error), 0, std::move(result.detail)};
    }
    // The CRC of the bytes written, taken as they arrived: the file is not read again. Exact
    // comparison: the catalog's checksum is already normalised.
    if (!expected.empty() && checksumText(result.bodyCrc) != expected) {
        removeFile(part);
        return {DownloadFault::checksum,
                {},
                result.bodyCrc,
                "CRC-32 " + checksumText(result.bodyCrc) + " instead of " + expected};
    }
    if (expectedSha256 && result.bodySha256 != *expectedSha256) {
        removeFile(part);
        return {DownloadFault::checksum,
                {},
                result.bodyCrc,
                "SHA-256 " + digestText(result.bodySha256) + " instead of the signed " +
                    digestText(*expectedSha256)};
    }
    // On Windows a file held open by the running game cannot be removed: that is the error
    // to tell, not the rename's that follows from it.
    const std::string notRemoved = removeFile(target) ? std::string() : lastSystemError();
    if (!renameFile(part, target)) {
        const std::string why = notRemoved.empty() ? lastSystemError() : notRemoved;
        return {
            DownloadFault::placement, {}, result.bodyCrc, "cannot put the file in place: " + why};
    }
    return {DownloadFault::none, {}, result.bodyCrc, {}};
}

} // namespace

DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            const std::string& expected, const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive) {
    return fetch(url, target, expected, nullptr, progress, keepResponsive);
}

DownloadResult downloadFile(const std::string& url, const std::filesystem::path& target,
                            const std::string& expected, const Sha256Digest& expectedSha256,
                            const ProgressCallback& progress,
                            const KeepResponsive& keepResponsive) {
    return fetch(url, target, expected, &expectedSha256, progress, keepResponsive);
}

} // namespace kelvard
