#include "updater/http.h"

#include "common/system.h"
#include "common/text.h"
#include "common/texts.h"
#include "fs/durable.h"
#include "fs/file_reader.h"
#include "integrity/checksum.h"
#include "updater/transport.h"
#include "updater/url.h"

#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace kelvard {

namespace {

bool wantsRange(const HttpRequest& request) {
    return request.rangeEnd > request.rangeBegin;
}

// Chosen by the body alone: a GET download announces JSON too, as the updater expects. A
// resumed download asks for the rest of its file, a range request for its range.
std::string headerText(const std::string& body, const HttpRequest& request) {
    std::string headers = "Accept: application/json\r\n";
    if (!body.empty())
        headers += "Content-Type: application/json\r\n";
    if (wantsRange(request))
        headers += "Range: bytes=" + std::to_string(request.rangeBegin) + "-" +
                   std::to_string(request.rangeEnd - 1) + "\r\n";
    else if (request.resumeFrom > 0)
        headers += "Range: bytes=" + std::to_string(request.resumeFrom) + "-\r\n";
    return headers;
}

// The target stays a path until a message names it: its name may not be valid UTF-16.
std::string cannotWrite(const std::filesystem::path& target) {
    return std::string(texts::kCouldNotWrite) + pathToUtf8(target);
}

HttpClock g_clock = nullptr;

std::uint64_t g_received = 0;

// WinHTTP reads the length into 32 UTF-16 units, its terminator included: a longer text is
// no length at all. Header bytes are read as Latin-1.
constexpr std::size_t kLengthTextLimit = 32;

std::uint64_t announcedLength(const std::optional<std::string>& text) {
    if (!text || text->size() >= kLengthTextLimit)
        return 0;
    std::u16string wide;
    for (const char c : *text)
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    return contentLengthValue(wide);
}

bool isRedirect(std::uint32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A redirect is followed to http or https only, and never from https down to http: that would
// hand the file (and the request) to whoever sits on the path. Otherwise the 3xx is the answer.
bool followable(const std::string& from, const std::string& to) {
    const auto next = parseUrl(to);
    const auto current = parseUrl(from);
    return next && current && (next->secure || !current->secure);
}

// "bytes N-M/T" starting at `offset`.
bool rangeStartsAt(const std::optional<std::string>& range, std::uint64_t offset) {
    const std::string prefix = "bytes " + std::to_string(offset) + "-";
    return range && range->starts_with(prefix);
}

// One exchange: its request, the transfer under way and what has arrived of its response.
// Why a sink ended a transfer before its end.
struct Stop {
    HttpFault fault = HttpFault::network;
    std::string error;
    std::string detail;
};

struct Exchange {
    HttpRequest request;
    std::string url; // where the transfer under way goes, after the redirects so far
    std::string verb;
    std::string body;
    int redirects = 0;
    std::uint64_t transfer = 0;
    TransferSink sink;
    bool done = false;
    HttpResult result;

    // The response under way.
    bool answered = false;
    std::optional<std::string> next; // the redirect to follow once this transfer ends
    std::optional<Stop> stopped;     // why a sink ended the transfer
    std::uint64_t total = 0;
    std::uint32_t crc = 0xFFFFFFFFu;
    Sha256 sha256;
    StallWatch watch;
    std::ofstream file;
    std::uint64_t written = 0;    // bytes of the file handed to the system
    std::uint64_t writtenOut = 0; // of those, the ones it was asked to write to disk
};

// A large body is sent on to the disk in steps of this size while it arrives.
constexpr std::uint64_t kWriteBehind = std::uint64_t{32} << 20;

// The process's exchanges over one set of transfers, whose connections stay open between
// them: the updater's answer and the files usually come from the same hosts.
struct Client {
    Transfers* transfers = nullptr;
    std::map<ExchangeId, std::unique_ptr<Exchange>> exchanges;
    std::map<std::uint64_t, Exchange*> byTransfer;
    ExchangeId last = 0;

    ~Client() { closeTransfers(transfers); }
};

Client& client() {
    static Client instance;
    return instance;
}

void finish(Exchange& x, HttpFault fault, std::string error) {
    x.result.fault = fault;
    x.result.error = std::move(error);
    x.result.ok = false;
    x.done = true;
}

// A sink ends the transfer: the exchange then fails as `why` says (outcome()).
bool stop(Exchange& x, Stop why) {
    x.stopped = std::move(why);
    return false;
}

// The bytes of the target kept from before go into the checksums first: they must cover the
// whole file.
bool takeKeptBytes(Exchange& x) {
    const OpenFile file = openRegularFile(x.request.target);
    if (!file)
        return false;
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    std::uint64_t left = x.request.resumeFrom;
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        const std::size_t got = readFile(*file, buffer.data(), want);
        if (got == 0)
            return false;
        x.crc = crc32Update(x.crc, buffer.data(), got);
        if (x.sha256)
            sha256Update(*x.sha256, buffer.data(), got);
        left -= got;
    }
    return true;
}

// The URL a head sends the exchange on to: nothing when the head is the answer itself (no
// redirect, no Location, or one the launcher does not follow).
std::optional<std::string> redirectOf(const Exchange& x, const ResponseHead& head) {
    if (!isRedirect(head.status) || !head.location)
        return std::nullopt;
    std::optional<std::string> to = redirectTarget(x.url, *head.location);
    if (!to || !followable(x.url, *to))
        return std::nullopt;
    return to;
}

// What a resumed exchange makes of the answer: its bytes continue the file, the server
// cannot continue it (416), it continues from another byte, or the answer is no continuation
// at all (the whole file again, or no file).
enum class Resume { none, append, refused, elsewhere };

Resume resumeVerdict(std::uint64_t resumeFrom, const ResponseHead& head) {
    if (resumeFrom == 0)
        return Resume::none;
    if (head.status == 416)
        return Resume::refused;
    if (head.status != 206)
        return Resume::none;
    return rangeStartsAt(head.contentRange, resumeFrom) ? Resume::append : Resume::elsewhere;
}

// Makes ready what the body goes into: the digests, and the target file (continued after the
// bytes kept before, or from the start). What a resumed download has so far stays untouched
// by an answer that is not its file.
bool openBody(Exchange& x, const ResponseHead& head, bool append) {
    if (x.request.digest == BodyDigest::sha256Too) {
        x.sha256 = sha256Start();
        if (!x.sha256)
            return stop(x, {HttpFault::local, "Could not take the SHA-256 of the body.", {}});
    }
    const bool success = head.status >= 200 && head.status <= 299;
    if (x.request.target.empty() || (x.request.resumeFrom > 0 && !success))
        return true;
    if (append && !takeKeptBytes(x)) {
        x.result.resumeRefused = true;
        return stop(x, {HttpFault::local, std::string(texts::kInterrupted),
                        "the part downloaded before cannot be read"});
    }
    x.file.open(x.request.target, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!x.file)
        return stop(x, {HttpFault::local, cannotWrite(x.request.target), lastSystemError()});
    x.result.resumedFrom = append ? x.request.resumeFrom : 0;
    return true;
}

bool onHead(Exchange& x, const ResponseHead& head) {
    x.answered = true;
    // The body's pace counts from the answer on: a transfer that waited in line for a
    // connection (behind slow ones) has not been slow itself.
    x.watch = StallWatch{};
    x.result.status = head.status;
    if (std::optional<std::string> to = redirectOf(x, head)) {
        if (x.redirects >= kMaxRedirects)
            return stop(x, {HttpFault::network, std::string(texts::kNoResponse),
                            "more than " + std::to_string(kMaxRedirects) + " redirects"});
        x.next = std::move(to);
        return true; // its body is passed over
    }
    // Another host's way of answering says nothing of the URL's.
    x.result.multiplexed = head.multiplexed && x.redirects == 0;
    x.total = announcedLength(head.contentLength);
    if (wantsRange(x.request) && head.status >= 200 && head.status <= 299) {
        const std::string asked = "bytes " + std::to_string(x.request.rangeBegin) + "-" +
                                  std::to_string(x.request.rangeEnd - 1) + "/";
        if (head.status != 206 || !head.contentRange || !head.contentRange->starts_with(asked)) {
            x.result.rangeRefused = true;
            return stop(x, {HttpFault::local, std::string(texts::kInterrupted),
                            "the store did not answer with the range asked (status " +
                                std::to_string(head.status) + ")"});
        }
    }
    switch (resumeVerdict(x.request.resumeFrom, head)) {
    case Resume::elsewhere:
        x.result.resumeRefused = true;
        return stop(x, {HttpFault::network, std::string(texts::kInterrupted),
                        "the server resumed elsewhere: " + head.contentRange.value_or("")});
    case Resume::refused:
        x.result.resumeRefused = true;
        return openBody(x, head, false);
    case Resume::append:
        return openBody(x, head, true);
    case Resume::none:
        break;
    }
    return openBody(x, head, false);
}

bool onBody(Exchange& x, const char* data, std::size_t size) {
    if (x.next)
        return true; // a redirect's own body
    x.result.received += size;
    g_received += size;
    x.watch.heard(size);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    x.crc = crc32Update(x.crc, bytes, size);
    if (x.sha256)
        sha256Update(*x.sha256, bytes, size);
    if (x.file.is_open()) {
        // A full disk must not pass for a complete download.
        if (!x.file.write(data, static_cast<std::streamsize>(size)))
            return stop(x, {HttpFault::local, cannotWrite(x.request.target), lastSystemError()});
        x.written += size;
        if (x.written - x.writtenOut >= kWriteBehind && x.file.flush()) {
            startWriting(x.request.target, x.result.resumedFrom + x.writtenOut,
                         x.written - x.writtenOut);
            x.writtenOut = x.written;
        }
    } else {
        // An endless answer must not take all memory: reading stops here.
        if (size > kMaxBodyInMemory - x.result.body.size())
            return stop(x, {HttpFault::local, texts::answerTooLarge(kMaxBodyInMemory >> 20), {}});
        x.result.body.append(data, size);
    }
    if (x.request.progress) {
        const std::uint64_t kept = x.result.resumedFrom;
        x.request.progress(kept + x.result.received, x.total ? kept + x.total : 0);
    }
    return true;
}

void begin(Exchange& x) {
    x.answered = false;
    x.next.reset();
    x.stopped.reset();
    x.total = 0;
    x.crc = 0xFFFFFFFFu;
    x.sha256.reset();
    x.watch = StallWatch{};
    x.written = 0;
    x.writtenOut = 0;
    x.result = HttpResult{};
    const std::optional<UrlParts> parts = parseUrl(x.url);
    if (!parts)
        return finish(x, HttpFault::notSent, std::string(texts::kInvalidUrl) + urlForLog(x.url));
    Client& c = client();
    if (!c.transfers)
        c.transfers = openTransfers(kUserAgent);
    if (!c.transfers)
        return finish(x, HttpFault::notSent, std::string(texts::kNoSession));
    const TransferRequest request{x.verb,        utf8(parts->host),
                                  parts->port,   requestTarget(parts->path),
                                  parts->secure, headerText(x.body, x.request),
                                  x.body};
    x.sink = {[&x](const ResponseHead& head) { return onHead(x, head); },
              [&x](const char* data, std::size_t size) { return onBody(x, data, size); }};
    x.transfer = startTransfer(*c.transfers, request, x.sink);
    if (x.transfer == 0)
        return finish(x, HttpFault::notSent, std::string(texts::kNoRequest));
    c.byTransfer[x.transfer] = &x;
}

// A followed redirect asks again as WinHTTP and browsers do: a 303, and a 301 or 302 to a
// POST, become a GET without a body; 307 and 308 repeat the request as it was.
void follow(Exchange& x) {
    const std::uint32_t status = x.result.status;
    if ((status == 303 && x.verb != "HEAD") ||
        ((status == 301 || status == 302) && x.verb == "POST")) {
        x.verb = "GET";
        x.body.clear();
    }
    x.url = *x.next;
    ++x.redirects;
    begin(x);
}

// How an exchange whose transfer ended fares, decided in this one place: what a sink stopped
// it for; otherwise no answer, a body cut short (a broken connection, fewer bytes than
// announced), a file that could not be written, a status outside 2xx, or success.
Stop outcome(Exchange& x, const TransferEnd& end, bool written) {
    if (x.stopped)
        return *x.stopped;
    if (!x.answered)
        return {HttpFault::network, std::string(texts::kNoResponse), end.detail};
    if (!end.clean || (x.total != 0 && x.result.received < x.total))
        return {HttpFault::network, std::string(texts::kInterrupted), end.detail};
    if (written && x.file.fail())
        return {HttpFault::local, cannotWrite(x.request.target), lastSystemError()};
    if (x.result.status < 200 || x.result.status > 299)
        return {HttpFault::status,
                texts::httpStatusFrom(x.result.status, urlForLog(x.request.url)),
                {}};
    return {HttpFault::none, {}, {}};
}

void ended(Exchange& x, const TransferEnd& end) {
    const bool written = x.file.is_open();
    if (written)
        x.file.close();
    x.transfer = 0;
    if (x.next && !x.stopped)
        return follow(x);
    x.result.bodyCrc = x.crc ^ 0xFFFFFFFFu;
    if (x.sha256)
        x.result.bodySha256 = sha256Finish(*x.sha256);
    Stop how = outcome(x, end, written);
    if (how.fault == HttpFault::none) {
        x.result.ok = true;
        x.done = true;
        return;
    }
    // A transport's own words (a connection cut, a time-out) when the step that failed has
    // none of its own; a status is its own word.
    x.result.detail =
        how.detail.empty() && how.fault != HttpFault::status ? end.detail : std::move(how.detail);
    finish(x, how.fault, std::move(how.error));
}

} // namespace

void setHttpClock(HttpClock clock) {
    g_clock = clock;
}

std::chrono::steady_clock::time_point httpNow() {
    return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

std::uint64_t bytesReceived() {
    return g_received;
}

std::string stallDetail() {
    return "less than " + std::to_string(kStallBytes) + " bytes in " +
           std::to_string(kStallSeconds) + " s";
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

ExchangeId startExchange(HttpRequest request) {
    Client& c = client();
    auto exchange = std::make_unique<Exchange>();
    Exchange& x = *exchange;
    x.url = request.url;
    x.verb = request.verb;
    x.body = request.body;
    x.request = std::move(request);
    const ExchangeId id = ++c.last;
    c.exchanges.emplace(id, std::move(exchange));
    begin(x);
    return id;
}

bool exchangeDone(ExchangeId id) {
    const auto found = client().exchanges.find(id);
    return found == client().exchanges.end() || found->second->done;
}

HttpResult takeExchange(ExchangeId id) {
    auto& exchanges = client().exchanges;
    const auto found = exchanges.find(id);
    if (found == exchanges.end())
        return {};
    HttpResult result = std::move(found->second->result);
    exchanges.erase(found);
    return result;
}

void abandonExchange(ExchangeId id) {
    Client& c = client();
    const auto found = c.exchanges.find(id);
    if (found == c.exchanges.end())
        return;
    if (const std::uint64_t transfer = found->second->transfer; transfer != 0) {
        abandonTransfer(*c.transfers, transfer);
        c.byTransfer.erase(transfer);
    }
    c.exchanges.erase(found);
}

void runExchanges(int waitMs) {
    Client& c = client();
    if (!c.transfers || c.byTransfer.empty())
        return;
    for (const TransferEnd& end : runTransfers(*c.transfers, waitMs)) {
        const auto found = c.byTransfer.find(end.id);
        if (found == c.byTransfer.end())
            continue;
        Exchange& x = *found->second;
        c.byTransfer.erase(found);
        ended(x, end);
    }
    // Ended here, whatever the platform's own time-outs would make of it.
    for (auto it = c.byTransfer.begin(); it != c.byTransfer.end();) {
        Exchange& x = *it->second;
        if (!x.watch.stalled()) {
            ++it;
            continue;
        }
        abandonTransfer(*c.transfers, it->first);
        it = c.byTransfer.erase(it);
        const std::string_view error = x.answered ? texts::kInterrupted : texts::kNoResponse;
        x.stopped = Stop{HttpFault::network, std::string(error), stallDetail()};
        ended(x, {});
    }
}

bool httpRequest(const std::string& url, const std::string& verb, const std::string& body,
                 const std::filesystem::path* target, HttpResult& result,
                 const ProgressCallback& progress, const KeepResponsive& keepResponsive,
                 BodyDigest digest) {
    HttpRequest request;
    request.url = url;
    request.verb = verb;
    request.body = body;
    request.target = target ? *target : std::filesystem::path();
    request.digest = digest;
    request.progress = progress;
    const ExchangeId id = startExchange(std::move(request));
    while (!exchangeDone(id)) {
        runExchanges(kResponsiveWaitMs);
        if (keepResponsive)
            keepResponsive();
    }
    result = takeExchange(id);
    return result.ok;
}

} // namespace kelvard
