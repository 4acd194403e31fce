// Content-Length and URL splitting. The first byte chooses: even, the rest is a Content-Length
// text, read as the C library's wcstoull reads it; odd, the rest is a URL, whose parts stay
// within the limits the exchange relies on.
#include "common/text.h"
#include "updater/download.h"
#include "updater/http.h"
#include "updater/url.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {

void contentLength(std::string_view bytes) {
    std::u16string text;
    std::wstring reference;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        const auto unit = static_cast<char16_t>(low | high << 8);
        if (unit == 0)
            break; // the header's text ends at its terminator
        text += unit;
        reference += static_cast<wchar_t>(unit);
    }
    const std::uint64_t expected = std::wcstoull(reference.c_str(), nullptr, 10);
    if (kelvard::contentLengthValue(text) != expected)
        std::abort();
}

void url(std::string_view bytes) {
    const std::string text(bytes);
    if (const auto parts = kelvard::parseUrl(text)) {
        if (parts->host.empty() || parts->host.size() > 255 || parts->path.size() > 2047 ||
            parts->path.empty() || parts->path.front() != u'/' || parts->port == 0)
            std::abort();
    }
    // A catalog path joined to the store's URL keeps the path whole at its end.
    const std::string joined = kelvard::joinUrl("https://store.example/files/", text);
    if (!joined.ends_with(text))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        contentLength(rest);
    else
        url(rest);
    return 0;
}
