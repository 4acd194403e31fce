// Unpacking archives in-process with libarchive, with the contract of the system's tar:
// every entry into the destination, existing files replaced, other files left alone, and
// entries that would land outside the destination refused. Stricter than tar: only
// directories and regular files, and any write that fails fails the archive.
#include "local/archive.h"

#include "common/text.h"

#include <archive.h>
#include <archive_entry.h>

#include <clocale>
#include <cstring>
#include <system_error>

#include <locale.h>

namespace kelvard {

namespace {

// Absolute names and ".." elements would leave the destination.
bool staysInside(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string entryName(archive_entry* entry) {
    const char* utf8Name = archive_entry_pathname_utf8(entry);
    if (!utf8Name)
        utf8Name = archive_entry_pathname(entry);
    return utf8Name ? utf8Name : "";
}

// Only directories and regular files are unpacked. A symbolic link could send a later entry,
// a later archive or a later download out of the client directory; a hard link could tie a
// file of the installation to one outside it; devices, FIFOs and sockets have no place in a
// game's data (a FIFO at a state file would block every later run).
bool isPlainEntry(archive_entry* entry) {
    if (archive_entry_hardlink(entry) || archive_entry_hardlink_utf8(entry))
        return false;
    const auto type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR;
}

// Points the entry at the destination. The path is set as raw bytes: file names on this
// platform are the UTF-8 bytes themselves.
bool placeEntry(archive_entry* entry, const std::string& root) {
    const std::string name = entryName(entry);
    if (!isPlainEntry(entry) || !staysInside(name))
        return false;
    archive_entry_copy_pathname(entry, (root + "/" + name).c_str());
    return true;
}

// Every result but OK is a failure: libarchive reports some failed writes (a full disk, a
// file it could not finish) only as warnings, and a warning on reading data is data that
// does not match its own checksum.
bool copyData(archive* reader, archive* writer, const KeepResponsive& keepResponsive) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return true;
        if (r != ARCHIVE_OK)
            return false;
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
            return false;
        if (keepResponsive)
            keepResponsive();
    }
}

// Writes every entry. A refused entry is skipped and the rest still unpacked, as tar does,
// and the archive fails at its end. A read error stops everything (the archive cannot be
// trusted past it), and so does a failed write (the disk is full or the destination unusable).
// What libarchive says of a failure, with the system's words where it has them.
std::string failure(archive* a) {
    const char* text = archive_error_string(a);
    std::string words = text ? text : "unknown error";
    if (const int code = archive_errno(a);
        code > 0 && words.find(std::strerror(code)) == std::string::npos)
        words += std::string(": ") + std::strerror(code);
    return words;
}

bool unpack(archive* reader, archive* writer, const std::string& root,
            const KeepResponsive& keepResponsive, std::string& why,
            std::vector<std::filesystem::path>* written) {
    bool complete = true;
    for (;;) {
        // Between entries too: an archive of many small files has few data blocks each.
        if (keepResponsive)
            keepResponsive();
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF)
            return complete;
        if (r < ARCHIVE_WARN) {
            why = "cannot read the archive: " + failure(reader);
            return false;
        }
        const std::string name = entryName(entry);
        if (!placeEntry(entry, root)) {
            if (complete)
                why = "entry " + name + " refused: " +
                      (isPlainEntry(entry) ? "it would land outside its directory"
                                           : "a link, device, FIFO or socket");
            complete = false;
            continue;
        }
        // Named before it is written: a file left half-written is on the list too.
        if (written && archive_entry_filetype(entry) == AE_IFREG)
            written->push_back(pathFromUtf8(archive_entry_pathname(entry)));
        if (archive_write_header(writer, entry) != ARCHIVE_OK ||
            !copyData(reader, writer, keepResponsive) ||
            archive_write_finish_entry(writer) != ARCHIVE_OK) {
            why = "cannot unpack entry " + name + ": " + failure(writer) + "; " + failure(reader);
            return false;
        }
    }
}

// Entry names are UTF-8, and so are the launcher's file names; libarchive converts between
// an archive's names and the C library's locale, and under LANG=C it cannot convert "é" and
// refuses the entry. The unpacking runs in a UTF-8 locale of its own thread, whatever the
// player's is.
struct Utf8Locale {
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    locale_t previous = utf8 ? uselocale(utf8) : locale_t{};
    Utf8Locale() = default;
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;
    ~Utf8Locale() {
        if (utf8) {
            uselocale(previous);
            freelocale(utf8);
        }
    }
};

} // namespace

bool extractArchive(const std::filesystem::path& archivePath,
                    const std::filesystem::path& destination, const KeepResponsive& keepResponsive,
                    std::string* why, std::vector<std::filesystem::path>* written) {
    std::string failed;
    std::error_code error;
    std::filesystem::create_directories(destination, error);
    // Links in or above the destination are the player's and are followed; the archive
    // itself can make none (isPlainEntry).
    auto root = std::filesystem::absolute(destination, error);
    if (error)
        root = destination;

    const Utf8Locale utf8Names;
    archive* reader = archive_read_new();
    archive* writer = archive_write_disk_new();
    bool ok = false;
    if (reader && writer) {
        archive_read_support_format_all(reader);
        archive_read_support_filter_all(reader);
        // Paths are absolute here, so ".." is checked by libarchive as well, and absolute
        // entry names were refused above.
        archive_write_disk_set_options(writer,
                                       ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
        archive_write_disk_set_standard_lookup(writer);
        if (archive_read_open_filename(reader, archivePath.c_str(), 64 * 1024) == ARCHIVE_OK)
            ok = unpack(reader, writer, pathToUtf8(root), keepResponsive, failed, written);
        else
            failed = "cannot open the archive: " + failure(reader);
    }
    if (writer) {
        if (archive_write_close(writer) != ARCHIVE_OK && ok) {
            ok = false;
            failed = "cannot finish unpacking: " + failure(writer);
        }
        archive_write_free(writer);
    }
    if (reader)
        archive_read_free(reader);
    if (!ok && why)
        *why = failed.empty() ? "libarchive could not be started" : failed;
    return ok;
}

} // namespace kelvard
