// Text helpers shared by every subsystem.
//
// Narrow strings hold UTF-8 (catalog, state files, URLs, messages as built); wide text is
// UTF-16 in std::u16string (status model, window text). Paths are std::filesystem::path and
// are always built from UTF-8 through char8_t: a plain char path would be read in the ANSI
// code page by mingw's library and break non-ASCII names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvard {

// The one normal form of checksum and revision texts: C-locale white space (0x09..0x0D, 0x20)
// trimmed at both ends, 'A'..'Z' lowered. Inner white space and leading zeros stay.
std::string normalizeChecksum(std::string text);
// The text without that white space at either end.
std::string_view trimmedSpace(std::string_view text);

// UTF-8 to UTF-16. Ill-formed input becomes U+FFFD. Implemented by the platform layer.
std::u16string utf16(std::string_view text);
// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD. Implemented by the platform layer.
std::string utf8(std::u16string_view text);

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at `i` and moves past it. A maximal ill-formed subpart becomes one
// U+FFFD, as the Unicode standard recommends and the Windows converter does.
char32_t decodeUtf8(std::string_view text, std::size_t& i);

// Appends the UTF-8 form of a code point up to U+10FFFF. A surrogate gets its three-byte form,
// which is not well-formed UTF-8: a name holding a lone surrogate stays recognisably broken.
void appendUtf8(std::string& out, char32_t codePoint);

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool isWellFormedUtf8(std::string_view text);

// Standard base64 with padding (RFC 4648), for keys and signatures on one line of text.
std::string base64Encode(std::string_view bytes);
// Nothing when `text` is not exactly such base64 (no white space, padding as written).
std::optional<std::string> base64Decode(std::string_view text);

// The number that 1 to 19 decimal digits spell (so it always fits 64 bits); nothing for any
// other text, signs and white space included.
std::optional<std::uint64_t> wholeNumber(std::string_view digits);

// "12.3 MiB": a byte count for people (bytes below a KiB, then KiB, MiB, GiB, TiB).
std::string sizeText(std::uint64_t bytes);

// Bytes as lower-case hexadecimal, two digits each.
std::string hexText(std::string_view bytes);
// The value of a lower-case hexadecimal digit; -1 for any other character.
int hexDigitValue(char c);

// Whether `text` begins with `prefix`, or is `other`, ASCII letters in either case (URL
// schemes, header names).
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool equalsIgnoringCase(std::string_view text, std::string_view other);

std::filesystem::path pathFromUtf8(std::string_view text);
// The path as UTF-8; never throws. A Windows name may hold an unpaired surrogate, which gets
// its three-byte form (see appendUtf8): such a text is for people and for refusing, and never
// names the file again. Implemented by the platform layer.
std::string pathToUtf8(const std::filesystem::path& path);

} // namespace kelvard
