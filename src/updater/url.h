// URLs as the launcher sends them: split for a request, turned into a request target, and
// resolved against a redirect's Location; and as it shows them. The same rules on every
// platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvard {

// A URL split for the request.
struct UrlParts {
    std::u16string host;
    std::uint16_t port = 0; // the scheme's default when the URL names none
    std::u16string path;    // query included
    bool secure = false;    // https
};

// Nothing when the URL is refused: not http or https, a malformed authority, a host of more
// than 255 UTF-16 units or a path of more than 2047 (the buffers WinHTTP has for them). User
// information is accepted and dropped; the fragment never leaves the client.
std::optional<UrlParts> parseUrl(const std::string& url);

// The request target for `path`: printable ASCII, anything else percent-encoded so that the
// server decodes it back to the path as listed. '%' itself stays: the path may be encoded
// already.
std::string requestTarget(std::u16string_view path);

// The URI `reference` names when read against the absolute URI `base`: RFC 3986 section 5.2
// (strict), with its paths merged and its "." and ".." segments removed.
std::string resolveReference(const std::string& base, const std::string& reference);

// The absolute URL a redirect from `from` to `location` names (resolveReference). Nothing
// for an empty location.
std::optional<std::string> redirectTarget(const std::string& from, const std::string& location);

// A URL as the log and the window show it: without user information ("user:password@"), the
// query ("?token=...") and the fragment, where credentials and tokens travel. Every URL that
// reaches the log or the window goes through here.
std::string urlForLog(std::string_view url);

} // namespace kelvard
