#include "release/hashing.h"

#include "common/text.h"
#include "fs/file_reader.h"
#include "integrity/blocks.h"
#include "integrity/checksum.h"
#include "release/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

namespace kelvard {

namespace {

// Large enough that a read is one system call per buffer and the CRC runs over long spans,
// small enough to stay in the core's cache while the CRC reads it back.
constexpr std::size_t kBufferSize = 256 * 1024;

std::string systemError() {
    return std::error_code(errno, std::generic_category()).message();
}

std::string readError(const std::filesystem::path& path) {
    // Windows reports through GetLastError, not errno: a failure there has no errno.
    return "cannot read " + pathToUtf8(path) + ": " +
           (errno != 0 ? systemError() : std::string("not a readable regular file"));
}

// Streams the file at `path` through `consume` in buffer-sized pieces, with the launcher's
// reader: no stream buffer in between, and a FIFO or a device fails instead of blocking. False
// with `outcome.error` set when it cannot be read to its end.
// The block index is made from the same reads.
template <typename Consume>
bool streamFile(const std::filesystem::path& path, bool withSha256,
                std::optional<std::uint64_t> blocksAbove, std::vector<unsigned char>& buffer,
                FileOutcome& outcome, Consume consume) {
    errno = 0;
    const OpenFile file = openRegularFile(path);
    if (!file) {
        outcome.error = readError(path);
        return false;
    }
    // A file too small for an index is not summed block by block: most of a release is. One
    // that grows past the size while it is read gets none, and is fetched whole like any other.
    std::error_code unknown;
    const bool withBlocks = blocksAbove && std::filesystem::file_size(path, unknown) > *blocksAbove;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::uint64_t size = 0;
    const Sha256 sha256 = withSha256 ? sha256Start() : nullptr;
    std::optional<BlockIndexBuilder> blocks;
    if (withBlocks)
        blocks.emplace();
    while (const std::size_t got = readFile(*file, buffer.data(), buffer.size())) {
        crc = crc32Update(crc, buffer.data(), got);
        if (blocks)
            blocks->add(buffer.data(), got);
        if (sha256)
            sha256Update(*sha256, buffer.data(), got);
        size += got;
        if (!consume(buffer.data(), got))
            return false;
    }
    if (readFailed(*file)) {
        outcome.error = readError(path);
        return false;
    }
    outcome.crc = crc ^ 0xFFFFFFFFu;
    outcome.size = size;
    if (sha256)
        outcome.sha256 = sha256Finish(*sha256);
    if (blocks && size > *blocksAbove)
        outcome.blockIndex = blockIndexBytes(blocks->finish());
    return true;
}

void hashOnly(const FileTask& task, std::vector<unsigned char>& buffer, FileOutcome& outcome) {
    streamFile(task.source, task.sha256, task.blocksAbove, buffer, outcome,
               [](const unsigned char*, std::size_t) { return true; });
}

// The bytes hashed are the bytes written, so the checksum is the copy's.
void copyFile(const FileTask& task, std::vector<unsigned char>& buffer, FileOutcome& outcome) {
    errno = 0;
    std::ofstream out(task.placed, std::ios::binary | std::ios::trunc);
    if (!out) {
        outcome.error = "cannot write " + pathToUtf8(task.placed) + ": " + systemError();
        return;
    }
    const bool read = streamFile(
        task.source, task.sha256, task.blocksAbove, buffer, outcome,
        [&](const unsigned char* data, std::size_t n) {
            if (out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n)))
                return true;
            outcome.error = "cannot write " + pathToUtf8(task.placed) + ": " + systemError();
            return false;
        });
    out.close();
    if (read && out.fail())
        outcome.error = "cannot write " + pathToUtf8(task.placed) + ": " + systemError();
}

void runTask(const FileTask& task, Placement placement, std::vector<unsigned char>& buffer,
             FileOutcome& outcome) {
    if (task.placed.empty())
        return hashOnly(task, buffer, outcome);
    std::error_code error;
    std::filesystem::create_directories(task.placed.parent_path(), error);
    if (error) {
        outcome.error =
            "cannot make " + pathToUtf8(task.placed.parent_path()) + ": " + error.message();
        return;
    }
    if (placement == Placement::link) {
        std::filesystem::create_hard_link(task.source, task.placed, error);
        if (!error) {
            outcome.linked = true;
            // The link is the same file: what players get is what is read here.
            return hashOnly({task.placed, {}, task.sha256, task.blocksAbove}, buffer, outcome);
        }
    }
    // A clone is a file of its own from the moment it is made: hashing it is hashing what
    // players get, however the release file changes meanwhile.
    if (placement == Placement::copy && cloneFile(task.source, task.placed))
        return hashOnly({task.placed, {}, task.sha256, task.blocksAbove}, buffer, outcome);
    copyFile(task, buffer, outcome);
}

// Writes the index on the thread that made it: a release of many files has many indexes, and
// written one after another once every file is hashed they would cost more than the sums.
void writeBlockIndex(const FileTask& task, FileOutcome& outcome) {
    if (task.blockIndexAt.empty() || outcome.blockIndex.empty() || !outcome.error.empty())
        return;
    std::error_code error;
    std::filesystem::create_directories(task.blockIndexAt.parent_path(), error);
    std::ofstream out(task.blockIndexAt, std::ios::binary | std::ios::trunc);
    out.write(outcome.blockIndex.data(), static_cast<std::streamsize>(outcome.blockIndex.size()));
    out.close();
    if (error || !out)
        outcome.error = "cannot write " + pathToUtf8(task.blockIndexAt);
}

} // namespace

unsigned hashingThreads() {
    // Reading and hashing overlap across threads even on one core; more than a few only
    // contend for the disk.
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

std::vector<FileOutcome> runFileTasks(const std::vector<FileTask>& tasks, Placement placement,
                                      unsigned threads) {
    std::vector<FileOutcome> outcomes(tasks.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        std::vector<unsigned char> buffer(kBufferSize);
        for (std::size_t i = next++; i < tasks.size(); i = next++) {
            runTask(tasks[i], placement, buffer, outcomes[i]);
            writeBlockIndex(tasks[i], outcomes[i]);
        }
    };
    const unsigned count = static_cast<unsigned>(
        std::max<std::size_t>(1, std::min<std::size_t>(threads, tasks.size())));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < count; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    return outcomes;
}

} // namespace kelvard
