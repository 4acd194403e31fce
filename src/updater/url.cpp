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

namespace {

// A URI reference split as RFC 3986 appendix B splits it; a component that is absent differs
// from one that is empty ("?" has an empty query, "" none).
struct Reference {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool isSchemeCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

Reference splitReference(std::string_view text) {
    Reference reference;
    // A scheme: a letter, then letters, digits, '+', '-' and '.', up to the first ':' that
    // comes before any '/', '?' or '#'.
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && colon > 0 && colon < text.find_first_of("/?#") &&
        std::isalpha(static_cast<unsigned char>(text[0])) &&
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon),
                    isSchemeCharacter)) {
        reference.scheme = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto end = std::min(text.find_first_of("/?#"), text.size());
        reference.authority = std::string(text.substr(0, end));
        text.remove_prefix(end);
    }
    const auto pathEnd = std::min(text.find_first_of("?#"), text.size());
    reference.path = std::string(text.substr(0, pathEnd));
    text.remove_prefix(pathEnd);
    if (text.starts_with('?')) {
        const auto queryEnd = std::min(text.find('#'), text.size());
        reference.query = std::string(text.substr(1, queryEnd - 1));
        text.remove_prefix(queryEnd);
    }
    if (text.starts_with('#'))
        reference.fragment = std::string(text.substr(1));
    return reference;
}

// RFC 3986 section 5.2.4: "." and ".." segments taken out of a path, a ".." taking the
// segment before it with it (never above the root).
std::string removeDotSegments(std::string_view input) {
    std::string output;
    const auto dropLastSegment = [&output] {
        const auto slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("../"))
            input.remove_prefix(3);
        else if (input.starts_with("./"))
            input.remove_prefix(2);
        else if (input.starts_with("/./"))
            input.remove_prefix(2);
        else if (input == "/.")
            input = "/";
        else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..")
            input = {};
        else {
            // The first segment, with its leading '/', moves to the output.
            const auto end = std::min(input.find('/', 1), input.size());
            output.append(input.substr(0, end));
            input.remove_prefix(end);
        }
    }
    return output;
}

// RFC 3986 section 5.2.3: a relative path merged with the base's.
std::string mergePaths(const Reference& base, const std::string& path) {
    if (base.authority && base.path.empty())
        return "/" + path;
    const auto slash = base.path.rfind('/');
    return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + path;
}

// RFC 3986 section 5.3.
std::string recompose(const Reference& reference) {
    std::string text;
    if (reference.scheme)
        text += *reference.scheme + ":";
    if (reference.authority)
        text += "//" + *reference.authority;
    text += reference.path;
    if (reference.query)
        text += "?" + *reference.query;
    if (reference.fragment)
        text += "#" + *reference.fragment;
    return text;
}

} // namespace

std::string resolveReference(const std::string& base, const std::string& reference) {
    const Reference b = splitReference(base);
    const Reference r = splitReference(reference);
    Reference t;
    t.fragment = r.fragment;
    if (r.scheme) {
        t.scheme = r.scheme;
        t.authority = r.authority;
        t.path = removeDotSegments(r.path);
        t.query = r.query;
        return recompose(t);
    }
    t.scheme = b.scheme;
    if (r.authority) {
        t.authority = r.authority;
        t.path = removeDotSegments(r.path);
        t.query = r.query;
        return recompose(t);
    }
    t.authority = b.authority;
    if (r.path.empty()) {
        t.path = b.path;
        t.query = r.query ? r.query : b.query;
    } else {
        t.path = removeDotSegments(r.path.starts_with('/') ? r.path : mergePaths(b, r.path));
        t.query = r.query;
    }
    return recompose(t);
}

std::optional<std::string> redirectTarget(const std::string& from, const std::string& location) {
    if (location.empty() || from.find("://") == std::string::npos)
        return std::nullopt;
    return resolveReference(from, location);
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
