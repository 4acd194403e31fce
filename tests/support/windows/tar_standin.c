/* A stand-in for the system's tar.exe in Wine prefixes (Wine ships none).
 *
 * Accepts exactly: tar.exe -xmf <archive> -C <destination>
 * (-m: the files keep the time they are written, as this stand-in never sets the archive's)
 * and unpacks a zip archive (stored or deflated entries, no zip64, no encryption) into the
 * existing destination directory: parent directories are created, existing files replaced.
 * An entry whose name would land outside the destination (empty, absolute, drive letter or
 * any colon, a ".." component, with either separator) is refused and nothing is written for
 * it; the other entries are still unpacked. Exit code 0 only when every entry was unpacked;
 * 1 on a refused or damaged entry, a corrupt archive or an unusable destination; 2 on a
 * command line of another shape.
 *
 * Like a program without long-path support, it takes no path of MAX_PATH units or more
 * (terminator included), whatever its form: that is the launcher's to avoid (exit code 1).
 *
 * For tests of a long unpacking: when KELVARD_TEST_TAR_DELAY_MS names a number of
 * milliseconds, the stand-in sleeps that long before it unpacks; KELVARD_TEST_TAR_ENTRY_DELAY_MS
 * likewise after each entry, so a test can stop it half-way.
 *
 * Build: x86_64-w64-mingw32-gcc -O2 -municode -o tar.exe tar_standin.c -l:libz.a
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>
#include <zlib.h>

enum { kEndRecordSize = 22, kCentralSize = 46, kLocalSize = 30, kMaxComment = 65535 };

typedef struct {
    unsigned char* data;
    uint64_t size;
} Bytes;

static uint32_t u16(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}
static uint32_t u32(const unsigned char* p) {
    return u16(p) | u16(p + 2) << 16;
}

static int readWholeFile(const wchar_t* path, Bytes* out) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    LARGE_INTEGER size;
    int ok = GetFileSizeEx(file, &size) && size.QuadPart < (1LL << 31);
    out->size = ok ? (uint64_t)size.QuadPart : 0;
    out->data = ok ? malloc(out->size + 1) : NULL;
    DWORD got = 0;
    ok = out->data && ReadFile(file, out->data, (DWORD)out->size, &got, NULL) && got == out->size;
    CloseHandle(file);
    return ok;
}

/* A component of only dots and spaces with two or more dots: Windows trims trailing dots and
 * spaces, so ".. " or "..." could reach the parent just like "..". */
static int isParentLike(const wchar_t* begin, const wchar_t* end) {
    int dots = 0;
    for (const wchar_t* c = begin; c < end; ++c) {
        if (*c != L'.' && *c != L' ')
            return 0;
        dots += *c == L'.';
    }
    return dots >= 2;
}

static int isSafeName(const wchar_t* name) {
    if (name[0] == 0 || name[0] == L'/' || name[0] == L'\\' || wcschr(name, L':'))
        return 0;
    const wchar_t* begin = name;
    for (const wchar_t* c = name;; ++c) {
        if (*c == 0 || *c == L'/' || *c == L'\\') {
            if (isParentLike(begin, c))
                return 0;
            if (*c == 0)
                return 1;
            begin = c + 1;
        }
    }
}

/* Creates every directory of `path` that ends before a backslash at or after `from`. */
static void makeDirectories(wchar_t* path, size_t from) {
    for (size_t i = from; path[i]; ++i) {
        if (path[i] == L'\\') {
            path[i] = 0;
            CreateDirectoryW(path, NULL); /* an existing one is fine; a real failure shows later */
            path[i] = L'\\';
        }
    }
}

static int writeWholeFile(const wchar_t* path, const unsigned char* data, uint32_t size) {
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL); /* a read-only file is replaced as well */
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    int ok = size == 0 || (WriteFile(file, data, size, &written, NULL) && written == size);
    CloseHandle(file);
    return ok;
}

static int inflateRaw(const unsigned char* in, uint32_t inSize, unsigned char* out,
                      uint32_t outSize) {
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return 0;
    stream.next_in = (Bytef*)in;
    stream.avail_in = inSize;
    stream.next_out = out;
    stream.avail_out = outSize;
    int ok = inflate(&stream, Z_FINISH) == Z_STREAM_END && stream.total_out == outSize;
    inflateEnd(&stream);
    return ok;
}

/* Unpacks the entry whose central directory record starts at `record`. */
static int extractEntry(const Bytes* zip, const unsigned char* record, const wchar_t* destination) {
    uint32_t flags = u16(record + 8), method = u16(record + 10), crc = u32(record + 16);
    uint32_t packedSize = u32(record + 20), size = u32(record + 24), nameSize = u16(record + 28);
    uint32_t localOffset = u32(record + 42);
    const char* rawName = (const char*)record + kCentralSize;

    UINT codePage = (flags & 0x800) ? CP_UTF8 : 437;
    wchar_t name[MAX_PATH];
    int nameLength =
        nameSize == 0 || memchr(rawName, 0, nameSize)
            ? 0
            : MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, rawName,
                                  (int)nameSize, name, MAX_PATH - 1);
    name[nameLength > 0 ? nameLength : 0] = 0;
    if (nameLength <= 0 || !isSafeName(name)) {
        fwprintf(stderr, L"tar: refusing entry \"%ls\"\n", name);
        return 0;
    }
    if ((flags & 1) || (method != 0 && method != 8) || size == 0xFFFFFFFF ||
        packedSize == 0xFFFFFFFF)
        return 0; /* encrypted, another method or zip64: not supported */

    size_t base = wcslen(destination);
    int addSeparator = base > 0 && destination[base - 1] != L'\\' && destination[base - 1] != L'/';
    wchar_t* path = malloc((base + 1 + (size_t)nameLength + 1) * sizeof(wchar_t));
    if (!path)
        return 0;
    swprintf(path, base + 2 + (size_t)nameLength, L"%ls%ls%ls", destination,
             addSeparator ? L"\\" : L"", name);
    for (wchar_t* c = path + base; *c; ++c)
        if (*c == L'/')
            *c = L'\\';
    size_t from = base + (size_t)addSeparator;
    int isDirectory = name[nameLength - 1] == L'/' || name[nameLength - 1] == L'\\';

    int ok = 0;
    unsigned char* inflated = NULL;
    if (isDirectory) {
        makeDirectories(path, from);
        DWORD attributes = GetFileAttributesW(path);
        ok = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    } else if ((uint64_t)localOffset + kLocalSize <= zip->size &&
               u32(zip->data + localOffset) == 0x04034b50) {
        const unsigned char* local = zip->data + localOffset;
        uint64_t start = (uint64_t)localOffset + kLocalSize + u16(local + 26) + u16(local + 28);
        const unsigned char* content = NULL;
        if (start + packedSize <= zip->size) {
            if (method == 0 && packedSize == size)
                content = zip->data + start;
            else if (method == 8 && (inflated = malloc((size_t)size + 1)) != NULL &&
                     inflateRaw(zip->data + start, packedSize, inflated, size))
                content = inflated;
        }
        if (content && crc32(0, content, size) == crc) {
            makeDirectories(path, from);
            ok = writeWholeFile(path, content, size);
        }
    }
    if (!ok)
        fwprintf(stderr, L"tar: could not unpack \"%ls\"\n", name);
    free(inflated);
    free(path);
    return ok;
}

static int extractAll(const Bytes* zip, const wchar_t* destination) {
    if (zip->size < kEndRecordSize)
        return 0;
    /* The end record sits in the last 22 + comment bytes; scan back for its signature. */
    uint64_t lowest =
        zip->size >= kEndRecordSize + kMaxComment ? zip->size - kEndRecordSize - kMaxComment : 0;
    uint64_t end = zip->size - kEndRecordSize;
    while (u32(zip->data + end) != 0x06054b50) {
        if (end == lowest)
            return 0;
        --end;
    }
    const unsigned char* endRecord = zip->data + end;
    uint32_t count = u16(endRecord + 10), directorySize = u32(endRecord + 12);
    uint64_t position = u32(endRecord + 16), directoryEnd = position + directorySize;
    if (directoryEnd > end)
        return 0;
    int ok = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* record = zip->data + position;
        if (position + kCentralSize > directoryEnd || u32(record) != 0x02014b50)
            return 0;
        uint64_t next =
            position + kCentralSize + u16(record + 28) + u16(record + 30) + u16(record + 32);
        if (next > directoryEnd)
            return 0;
        ok = extractEntry(zip, record, destination) && ok;
        position = next;
        const wchar_t* entryDelay = _wgetenv(L"KELVARD_TEST_TAR_ENTRY_DELAY_MS");
        if (entryDelay)
            Sleep((DWORD)wcstoul(entryDelay, NULL, 10));
    }
    return ok;
}

int wmain(int argc, wchar_t** argv) {
    const wchar_t* delay = _wgetenv(L"KELVARD_TEST_TAR_DELAY_MS");
    if (delay)
        Sleep((DWORD)wcstoul(delay, NULL, 10));
    if (argc != 5 || wcscmp(argv[1], L"-xmf") != 0 || wcscmp(argv[3], L"-C") != 0) {
        fwprintf(stderr, L"usage: tar.exe -xmf <archive> -C <destination>\n");
        return 2;
    }
    if (wcslen(argv[2]) >= MAX_PATH - 1 || wcslen(argv[4]) >= MAX_PATH - 1) {
        fwprintf(stderr, L"tar: a path past MAX_PATH\n");
        return 1;
    }
    DWORD attributes = GetFileAttributesW(argv[4]);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fwprintf(stderr, L"tar: no directory \"%ls\"\n", argv[4]);
        return 1;
    }
    Bytes zip = {NULL, 0};
    int ok = readWholeFile(argv[2], &zip) && extractAll(&zip, argv[4]);
    if (!ok)
        fwprintf(stderr, L"tar: could not unpack \"%ls\"\n", argv[2]);
    free(zip.data);
    return ok ? 0 : 1;
}
