// UTF-8 <-> UTF-16 through the system converter (code page 65001). Ill-formed input and
// unpaired surrogates come out as U+FFFD, which is the converter's behaviour without flags.
#include "common/text.h"

#include <windows.h>

#include <climits>

namespace kelvard {

namespace {

// The converters take int lengths; longer texts are refused like any failing conversion.
bool fitsInt(std::size_t size) {
    return size <= static_cast<std::size_t>(INT_MAX);
}

} // namespace

std::u16string utf16(std::string_view text) {
    if (text.empty() || !fitsInt(text.size()))
        return {};
    const int inLength = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), inLength, nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), inLength, out.data(), length) != length)
        return {};
    return std::u16string(out.begin(), out.end());
}

std::string utf8(std::u16string_view text) {
    if (text.empty() || !fitsInt(text.size()))
        return {};
    const std::wstring in(text.begin(), text.end());
    const int inLength = static_cast<int>(in.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, in.data(), inLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, in.data(), inLength, out.data(), length, nullptr,
                            nullptr) != length)
        return {};
    return out;
}

std::string pathToUtf8(const std::filesystem::path& path) {
    // Not path::u8string(): it throws for a name holding an unpaired surrogate, which NTFS
    // allows, and the launcher may lie in such a folder.
    const std::wstring& units = path.native();
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        const bool paired = unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() &&
                            units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
        if (paired)
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00);
        appendUtf8(out, unit);
    }
    return out;
}

} // namespace kelvard
