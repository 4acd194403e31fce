#include "common/text.h"

namespace kelvard {

namespace {

// The classic C locale's white space, whatever locale the process runs in.
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string normalizeChecksum(std::string text) {
    std::size_t begin = 0;
    while (begin < text.size() && isSpace(text[begin]))
        ++begin;
    std::size_t end = text.size();
    while (end > begin && isSpace(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool isWellFormedUtf8(std::string_view text) {
    // Conversion replaces every ill-formed sequence with U+FFFD, so only well-formed text
    // survives the round trip unchanged.
    return utf8(utf16(text)) == text;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace kelvard
