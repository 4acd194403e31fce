// UTF-16 text as Win32 takes it. char16_t and wchar_t are both UTF-16 units on Windows but
// distinct types, so the text is copied rather than reinterpreted.
#pragma once

#include <string>
#include <string_view>

namespace kelvard {

inline std::wstring wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

} // namespace kelvard
