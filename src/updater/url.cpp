#include "updater/url.h"

#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace kelvard {

namespace {

// Splits "host[:port]" (user information already removed). The host keeps the brackets of
// an IPv6 literal, which the request's host needs.
bool splitAuthority(std::string_view authority, bool secure, std::string& host,
                    std::uint16_t& port) {
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close < 2)
            return false;
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        if (!rest.empty())
            portText = rest.substr(1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '<' || c == '>' || c == '"')
            return false;
    }
    port = secure ? 443 : 80;
    if (portText.empty()) // "host:" names no port: the scheme's default
        return true;
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long value = std::stoul(std::string(portText));
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

} // namespace

std::optional<UrlParts> parseUrl(const std::string& url) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    const std::string_view scheme(url.data(), schemeEnd);
    bool isSecure = false;
    if (equalsIgnoringCase(scheme, "https"))
        isSecure = true;
    else if (!equalsIgnoringCase(scheme, "http"))
        return std::nullopt;

    std::string_view rest(url);
    rest.remove_prefix(schemeEnd + 3);
    rest = rest.substr(0, rest.find('#')); // the fragment never leaves the client
    const auto authorityEnd = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string pathText(authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd));
    if (pathText.empty() || pathText.front() != '/')
        pathText = '/' + pathText; // not insert(): GCC 12 warns falsely about it at -O3
    // User information is accepted and dropped: no credentials are ever sent.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string hostText;
    std::uint16_t portValue = 0;
    if (!splitAuthority(authority, isSecure, hostText, portValue))
        return std::nullopt;
    // WinHTTP's buffers hold 256 and 2048 UTF-16 units, terminator included.
    UrlParts parts{utf16(hostText), portValue, utf16(pathText), isSecure};
    if (parts.host.size() > 255 || parts.path.size() > 2047)
        return std::nullopt;
    return parts;
}

std::string requestTarget(std::u16string_view wide) {
    const std::string path = utf8(wide);
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kUnsafe = " \"<>\\^`{|}";
    std::string out;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || kUnsafe.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> redirectTarget(const std::string& from, const std::string& location) {
    if (location.empty())
        return std::nullopt;
    const auto schemeEnd = from.find("://");
    if (schemeEnd == std::string::npos)
        return std::nullopt;
    // A scheme is letters, digits, '+', '-' and '.' before the first ':' of the location.
    const auto colon = location.find(':');
    const auto firstSlash = location.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 && colon < firstSlash &&
        std::isalpha(static_cast<unsigned char>(location[0])) &&
        std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon),
                    [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' ||
                               c == '-' || c == '.';
                    }))
        return location;
    const std::string scheme = from.substr(0, schemeEnd);
    if (location.starts_with("//"))
        return scheme + ":" + location;
    const auto authorityEnd = from.find_first_of("/?#", schemeEnd + 3);
    const std::string origin = from.substr(0, authorityEnd);
    if (location.front() == '/')
        return origin + location;
    // Beside the current path: its last '/' before any query or fragment.
    std::string path = authorityEnd == std::string::npos ? "/" : from.substr(authorityEnd);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path.front() != '/')
        path = "/" + path;
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::string urlForLog(std::string_view url) {
    // The user information is looked for up to the first '/' only, so that a '?' or '#' in a
    // password cannot leave a part of it behind.
    const std::size_t scheme = url.find("://");
    std::string shown(url);
    if (scheme != std::string_view::npos) {
        const std::size_t authority = scheme + 3;
        const std::size_t end = std::min(url.find('/', authority), url.size());
        const std::size_t at = url.substr(authority, end - authority).rfind('@');
        if (at != std::string_view::npos)
            shown.erase(authority, at + 1);
    }
    return shown.substr(0, shown.find_first_of("?#"));
}

} // namespace kelvard
