#include "updater/http.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "local/checksum.h"
#include "updater/transport.h"

#include <fstream>
#include <limits>
#include <optional>

namespace kelvard {

namespace {

std::string headerText(const std::string& body) {
    // Chosen by the body alone: a GET download announces JSON too, as the updater expects.
    std::string headers = "Accept: application/json\r\n";
    if (!body.empty())
        headers += "Content-Type: application/json\r\n";
    return headers;
}

// Fails the exchange with `message`, closing whatever the platform opened.
bool fail(HttpResult& result, HttpExchange* exchange, std::string message) {
    if (exchange && result.detail.empty())
        result.detail = httpFailureDetail(*exchange);
    httpClose(exchange);
    result.error = std::move(message);
    return false;
}

// The target stays a path until a message names it: its name may not be valid UTF-16.
std::string cannotWrite(const std::filesystem::path& target) {
    return std::string(texts::kCouldNotWrite) + pathToUtf8(target);
}

HttpClock g_clock = nullptr;

std::chrono::steady_clock::time_point now() {
    return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

// The pace of a body: the bytes of the current window, and when it began. Each window that has
// run its length starts the next; one that closes with too few bytes ends the transfer.
struct Pace {
    std::chrono::steady_clock::time_point windowStart = now();
    std::uint64_t windowBytes = 0;

    bool tooSlow(std::size_t arrived) {
        windowBytes += arrived;
        const auto elapsed = now() - windowStart;
        if (elapsed < std::chrono::seconds(kSlowWindowSeconds))
            return false;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (windowBytes < static_cast<std::uint64_t>(kSlowestRate * seconds))
            return true;
        windowStart = now();
        windowBytes = 0;
        return false;
    }
};

// Takes the body chunk by chunk into `file` or result.body. Returns the failure message, or
// an empty text when the body arrived whole.
std::string readBody(HttpExchange& exchange, std::ofstream* file,
                     const std::filesystem::path* target, HttpResult& result, std::uint64_t total,
                     const ProgressCallback& progress, const KeepResponsive& keepResponsive,
                     BodyDigest digest) {
    std::uint64_t received = 0;
    std::uint32_t crc = 0xFFFFFFFFu;
    const Sha256 sha256 = digest == BodyDigest::sha256Too ? sha256Start() : nullptr;
    if (digest == BodyDigest::sha256Too && !sha256)
        return "Could not take the SHA-256 of the body.";
    bool written = true;
    bool tooLarge = false;
    bool trickle = false;
    Pace pace;
    const bool whole = httpReceiveBody(exchange, [&](const char* data, std::size_t size) {
        received += size;
        trickle = pace.tooSlow(size);
        if (trickle)
            return false;
        crc = crc32Update(crc, reinterpret_cast<const unsigned char*>(data), size);
        if (sha256)
            sha256Update(*sha256, reinterpret_cast<const unsigned char*>(data), size);
        if (file) {
            // A full disk must not pass for a complete download.
            written = static_cast<bool>(file->write(data, static_cast<std::streamsize>(size)));
            if (!written) {
                result.detail = lastSystemError();
                return false;
            }
        } else {
            // An endless answer must not take all memory: reading stops here.
            tooLarge = size > kMaxBodyInMemory - result.body.size();
            if (tooLarge)
                return false;
            result.body.append(data, size);
        }
        if (progress)
            progress(received, total);
        if (keepResponsive)
            keepResponsive();
        return true;
    });
    result.bodyCrc = crc ^ 0xFFFFFFFFu;
    if (sha256)
        result.bodySha256 = sha256Finish(*sha256);
    if (!written)
        return cannotWrite(*target);
    if (tooLarge)
        return texts::answerTooLarge(kMaxBodyInMemory >> 20);
    if (trickle) {
        result.detail = "less than " + std::to_string(kSlowestRate) + " byte a second over " +
                        std::to_string(kSlowWindowSeconds) + " s";
        return std::string(texts::kInterrupted);
    }
    // A connection that breaks before the end, or fewer bytes than announced, is an
    // interrupted download, not the end of the body.
    if (!whole || (total != 0 && received < total))
        return std::string(texts::kInterrupted);
    return {};
}

} // namespace

void setHttpClock(HttpClock clock) {
    g_clock = clock;
}

std::uint64_t contentLengthValue(std::u16string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const std::uint64_t digit = text[i] - u'0';
        if (value > (kMax - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow)
        return kMax;
    return negative ? 0 - value : value;
}

bool httpRequest(const std::string& url, const std::string& verb, const std::string& body,
                 const std::filesystem::path* target, HttpResult& result,
                 const ProgressCallback& progress, const KeepResponsive& keepResponsive,
                 BodyDigest digest) {
    const std::optional<UrlParts> parts = parseUrl(url);
    if (!parts) {
        result.error = std::string(texts::kInvalidUrl) + url;
        return false;
    }
    HttpExchange* exchange = httpOpenSession(kUserAgent, keepResponsive);
    if (!exchange)
        return fail(result, nullptr, std::string(texts::kNoSession));
    if (!httpConnect(*exchange, parts->host, parts->port))
        return fail(result, exchange, std::string(texts::kCouldNotConnect) + utf8(parts->host));
    if (!httpOpenRequest(*exchange, verb, parts->path, parts->secure))
        return fail(result, exchange, std::string(texts::kNoRequest));
    if (!httpSend(*exchange, headerText(body), body) || !httpReceiveResponse(*exchange))
        return fail(result, exchange, std::string(texts::kNoResponse));

    result.status = httpStatus(*exchange);
    std::u16string lengthText;
    const std::uint64_t total =
        httpContentLength(*exchange, lengthText) ? contentLengthValue(lengthText) : 0;

    // The file is opened only now that a response exists, whatever its status.
    std::ofstream file;
    if (target) {
        file.open(*target, std::ios::binary | std::ios::trunc);
        if (!file) {
            result.detail = lastSystemError();
            return fail(result, exchange, cannotWrite(*target));
        }
    }
    std::string error = readBody(*exchange, target ? &file : nullptr, target, result, total,
                                 progress, keepResponsive, digest);
    if (!error.empty() && result.detail.empty())
        result.detail = httpFailureDetail(*exchange); // a connection cut, a time-out
    httpClose(exchange);
    if (target) {
        file.close();
        if (error.empty() && file.fail()) {
            error = cannotWrite(*target);
            result.detail = lastSystemError();
        }
    }
    if (!error.empty()) {
        result.error = std::move(error);
        return false;
    }
    result.ok = result.status >= 200 && result.status <= 299;
    if (!result.ok)
        result.error = texts::httpStatusFrom(result.status, url);
    return result.ok;
}

} // namespace kelvard
