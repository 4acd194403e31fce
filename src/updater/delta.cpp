#include "updater/delta.h"

#include "fs/file_reader.h"
#include "integrity/blocks.h"
#include "integrity/checksum.h"
#include "updater/download.h"
#include "updater/http.h"

#include <fstream>
#include <map>
#include <optional>
#include <vector>

namespace kelvard {

namespace {

// Work done in one step, so the window keeps its pace: a few milliseconds of copying, or of
// searching where the old copy differs and the checksum rolls byte by byte.
constexpr std::uint64_t kStepBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kSearchStepBytes = std::uint64_t{2} << 20;

enum class Phase { index, search, write };

// A stretch of the new file to fetch. Not asked for: exchange 0 and no body; under way: exchange
// set; held: body set and exchange 0 again. Once written it looks like one not asked for, and only
// nextToWrite tells them apart.
struct Range {
    ByteRange bytes;
    ExchangeId exchange = 0;
    int retries = 0;
    std::optional<std::string> body;
};

} // namespace

struct DeltaFetch {
    DeltaRequest request;
    DeltaOutcome outcome;
    Phase phase = Phase::index;
    ExchangeId indexExchange = 0;
    BlockIndex index;
    BlockSearchHandle search;
    std::vector<Range> ranges;
    std::size_t nextToStart = 0; // ranges before it were asked for
    std::size_t nextToWrite = 0; // ranges before it are written
    int inFlight = 0;            // asked for or held, not yet written
    // The older copy, opened once when the fetch starts: the search reads it, then the
    // writing copies from it at the offsets found. Its path is never opened again, so nothing
    // put at it meanwhile (a link to a file elsewhere) is read.
    OpenFile old;
    std::ofstream part;
    // Kept without the final inversion, which finishWriting applies.
    std::uint32_t crc = 0xFFFFFFFFu;
    Sha256 sha256;
    std::vector<unsigned char> buffer;
};

void DeltaDeleter::operator()(DeltaFetch* fetch) const {
    if (fetch->indexExchange != 0)
        abandonExchange(fetch->indexExchange);
    // An id is zeroed when its answer is taken, so a nonzero one still belongs to this fetch.
    for (const Range& range : fetch->ranges) {
        if (range.exchange != 0)
            abandonExchange(range.exchange);
    }
    delete fetch;
}

namespace {

// Leaves exchanges under way as they are: they are abandoned when the handle is destroyed.
const DeltaOutcome& fail(DeltaFetch& f, std::string why) {
    f.outcome.state = DeltaState::failed;
    f.outcome.why = std::move(why);
    return f.outcome;
}

std::string failureOf(const HttpResult& result) {
    return result.detail.empty() ? result.error : result.error + "; " + result.detail;
}

void ask(Range& range, const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.rangeBegin = range.bytes.begin;
    request.rangeEnd = range.bytes.end;
    range.exchange = startExchange(std::move(request));
}

const DeltaOutcome& takeIndex(DeltaFetch& f) {
    if (!exchangeDone(f.indexExchange))
        return f.outcome;
    HttpResult fetched = takeExchange(f.indexExchange);
    f.indexExchange = 0;
    if (!fetched.ok)
        return fail(f, "no block index: " + failureOf(fetched));
    f.outcome.fetched += fetched.body.size();
    std::optional<BlockIndex> index = parseBlockIndex(fetched.body);
    if (!index)
        return fail(f, "the block index cannot be read");
    if (!f.request.expected.empty() && checksumText(index->fileCrc) != f.request.expected)
        return fail(f, "the block index describes other bytes (CRC-32 " +
                           checksumText(index->fileCrc) + ")");
    f.index = std::move(*index);
    f.outcome.size = f.index.fileSize;
    f.search = startBlockSearch(f.index, std::move(f.old));
    f.phase = Phase::search;
    return f.outcome;
}

const DeltaOutcome& startWriting(DeltaFetch& f) {
    if (blockSearchFailed(*f.search))
        return fail(f, "the copy on disk could not be read to its end");
    for (const ByteRange& bytes :
         missingRanges(f.index, foundBlocks(*f.search), kDeltaJoinGap, kDeltaRangeBytes))
        f.ranges.push_back({bytes, 0, 0, std::nullopt});
    f.part.open(f.request.part, std::ios::binary | std::ios::trunc);
    if (!f.part)
        return fail(f, "cannot open the part file");
    if (f.request.sha256) {
        f.sha256 = sha256Start();
        if (!f.sha256)
            return fail(f, "cannot take the SHA-256");
    }
    f.buffer.resize(kDeltaRangeBytes);
    f.phase = Phase::write;
    return f.outcome;
}

// Takes the answers that arrived and asks for more ranges, while fewer than
// kDeltaRangesAtOnce are under way or held.
std::optional<std::string> moveRanges(DeltaFetch& f) {
    for (std::size_t i = f.nextToWrite; i < f.nextToStart; ++i) {
        Range& range = f.ranges[i];
        // Between nextToWrite and nextToStart, exchange 0 means the body is already held.
        if (range.exchange == 0 || !exchangeDone(range.exchange))
            continue;
        HttpResult fetched = takeExchange(range.exchange);
        range.exchange = 0;
        // Counted before the answer is judged, so failed tries are included.
        f.outcome.fetched += fetched.received;
        // A body of another length would shift every byte written after it.
        if (fetched.ok && fetched.body.size() == range.bytes.end - range.bytes.begin) {
            range.body = std::move(fetched.body);
            ++f.outcome.ranges;
            continue;
        }
        if (fetched.rangeRefused)
            return "the store does not serve ranges: " + failureOf(fetched);
        // Only these faults are tried again, at once and counted per range; others end the whole
        // fetch.
        const bool network = fetched.fault == HttpFault::network ||
                             (fetched.fault == HttpFault::status && fetched.status >= 500);
        if (!network || range.retries >= kDownloadRetries)
            return "a range failed: " + failureOf(fetched);
        ++range.retries;
        ask(range, f.request.url);
    }
    // Held bodies count too: while the range at the writing's point is late, requests stop once
    // the limit is reached, which bounds the memory.
    while (f.inFlight < kDeltaRangesAtOnce && f.nextToStart < f.ranges.size()) {
        ask(f.ranges[f.nextToStart++], f.request.url);
        ++f.inFlight;
    }
    return std::nullopt;
}

// Every byte of the new file passes through here once, in file order, as both checksums need.
bool put(DeltaFetch& f, const unsigned char* data, std::size_t size) {
    f.crc = crc32Update(f.crc, data, size);
    if (f.sha256)
        sha256Update(*f.sha256, data, size);
    f.outcome.written += size;
    return static_cast<bool>(
        f.part.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)));
}

// Reads `length` bytes of the old copy from `offset` into the buffer: false when it is shorter
// now than when it was searched, or a read fails.
bool readOldAt(DeltaFetch& f, std::uint64_t offset, std::size_t length) {
    RegularFile& old = searchedFile(*f.search);
    for (std::size_t got = 0; got < length;) {
        const std::size_t read = readFileAt(old, offset + got, f.buffer.data() + got, length - got);
        if (read == 0)
            return false;
        got += read;
    }
    return true;
}

// Copies the blocks found in the old copy from the writing's point up to `until`: runs of
// blocks that lie one after the other there are read at once.
bool copyOld(DeltaFetch& f, std::uint64_t until) {
    const std::vector<std::uint64_t>& found = foundBlocks(*f.search);
    const std::uint32_t size = f.index.blockSize;
    while (f.outcome.written < until) {
        const std::size_t first = static_cast<std::size_t>(f.outcome.written / size);
        const std::uint64_t into = f.outcome.written % size; // a step may end inside a block
        std::size_t last = first + 1;
        while (std::uint64_t{last} * size < until && (last - first) * size < f.buffer.size() &&
               found[last] == found[last - 1] + size)
            ++last;
        const std::uint64_t length =
            std::min<std::uint64_t>((last - first) * size - into, until - f.outcome.written);
        if (!readOldAt(f, found[first] + into, static_cast<std::size_t>(length)))
            return false;
        if (!put(f, f.buffer.data(), static_cast<std::size_t>(length)))
            return false;
        f.outcome.copied += length;
    }
    return true;
}

const DeltaOutcome& finishWriting(DeltaFetch& f) {
    // Closing flushes what the stream still buffers, so a full disk shows here, before the state
    // becomes done.
    f.part.close();
    if (!f.part)
        return fail(f, "cannot write the part file");
    f.outcome.crc = f.crc ^ 0xFFFFFFFFu;
    if (f.sha256)
        f.outcome.sha256 = sha256Finish(*f.sha256);
    f.outcome.state = DeltaState::done;
    return f.outcome;
}

const DeltaOutcome& write(DeltaFetch& f) {
    // Comes first in each step, so requests go out while blocks are still being copied.
    if (std::optional<std::string> failed = moveRanges(f))
        return fail(f, std::move(*failed));
    // Copying is cut here, but a range's body is written whole and may run past it.
    const std::uint64_t stopAt = f.outcome.written + kStepBytes;
    while (f.outcome.written < f.index.fileSize && f.outcome.written < stopAt) {
        const bool rangeNext = f.nextToWrite < f.ranges.size();
        const std::uint64_t until =
            rangeNext ? f.ranges[f.nextToWrite].bytes.begin : f.index.fileSize;
        // With 4000 to 6000 missing from a file of 10000 bytes: copies up to 4000, writes the
        // body, then copies the rest.
        if (f.outcome.written < until) {
            if (!copyOld(f, std::min(until, stopAt)))
                return fail(f, "cannot copy from the copy on disk into the part file");
            continue;
        }
        Range& range = f.ranges[f.nextToWrite];
        if (!range.body)
            return f.outcome; // its answer is not there yet
        const std::string body = std::move(*range.body);
        // Moving the string out leaves the optional set; the reset marks the body as gone.
        range.body.reset();
        if (!put(f, reinterpret_cast<const unsigned char*>(body.data()), body.size()))
            return fail(f, "cannot write the part file");
        ++f.nextToWrite;
        --f.inFlight;
    }
    if (f.outcome.written < f.index.fileSize)
        return f.outcome;
    return finishWriting(f);
}

} // namespace

DeltaHandle startDelta(DeltaRequest request) {
    DeltaHandle fetch(new DeltaFetch);
    fetch->request = std::move(request);
    fetch->old = openRegularFile(fetch->request.old);
    if (!fetch->old) {
        fail(*fetch, "the copy on disk cannot be read");
        return fetch;
    }
    HttpRequest asked;
    asked.url = fetch->request.indexUrl;
    fetch->indexExchange = startExchange(std::move(asked));
    return fetch;
}

// The reference is to the fetch's own outcome and ends with the handle, so take what is needed
// from it before releasing that.
const DeltaOutcome& advanceDelta(DeltaFetch& f) {
    if (f.outcome.state != DeltaState::running)
        return f.outcome;
    switch (f.phase) {
    case Phase::index:
        return takeIndex(f);
    case Phase::search:
        if (stepBlockSearch(*f.search, kSearchStepBytes))
            return startWriting(f);
        return f.outcome;
    case Phase::write:
        return write(f);
    }
    return f.outcome;
}

bool deltaTransferring(const DeltaFetch& f) {
    // Ranges asked for but not yet written count, even when their answers are already held.
    return f.outcome.state == DeltaState::running &&
           (f.indexExchange != 0 || f.nextToWrite < f.nextToStart);
}

bool deltaWaiting(const DeltaFetch& f) {
    if (f.outcome.state != DeltaState::running)
        return false;
    if (f.phase == Phase::index)
        return true;
    // A late range matters only once the writing reaches it: with one beginning at 4000 and 1500
    // bytes written, there is still copying to do.
    return f.phase == Phase::write && f.nextToWrite < f.ranges.size() &&
           !f.ranges[f.nextToWrite].body &&
           f.outcome.written >= f.ranges[f.nextToWrite].bytes.begin;
}

} // namespace kelvard
