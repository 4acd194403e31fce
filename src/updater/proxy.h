// Which proxy the Windows transport's requests go through, chosen from what the system reports.
// Portable, so that every kind of system and settings is tested on every platform; the
// Windows transport reads the settings, opens its session and sets each request's proxy as
// told here. (libcurl follows http_proxy, https_proxy and no_proxy on its own.)
//
// A proxy named in the user's settings, with neither detection nor a script asked for, is used
// as named, on every system. Otherwise a system that resolves proxies itself (WinHTTP's
// automatic proxy, Windows 8.1 on) does, detection and scripts included. On an older system
// whose settings ask for detection or a script, each origin's route is looked up once
// (WinHttpGetProxyForUrl) and kept for the run; where nothing is found the request goes
// through the settings' proxy if they name one, else as the session goes: WinHTTP's
// machine-wide settings, a direct connection on most machines.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace kelvard {

// What the system reports.
struct ProxySettings {
    // The system finds the proxy for a session that asks it to (WinHTTP accepted
    // WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY).
    bool automaticProxy = false;
    // The user's Internet settings, as WinHttpGetIEProxyConfigForCurrentUser gives them; all
    // empty when they could not be read.
    bool autoDetect = false;   // look for a proxy script on the network
    std::string autoConfigUrl; // the proxy script's address
    std::string proxy;         // "host:port", or "http=host:port;https=host:port"
    std::string bypass;        // "name;*.domain;<local>": hosts reached without the proxy
};

// How the session is opened.
enum class ProxySession {
    Automatic, // the system decides, request by request
    Default,   // WinHTTP's machine-wide settings (direct when none are set)
    Named,     // through the plan's proxy, but for its bypass list
};

struct ProxyPlan {
    ProxySession session = ProxySession::Default;
    // The session's proxy when Named; for an origin whose lookup finds nothing, the proxy its
    // requests go through instead of the session's way (none when empty).
    std::string proxy;
    std::string bypass;
    // Each origin is looked up: by detection, then by the script at configUrl.
    bool detect = false;
    std::string configUrl;
};

ProxyPlan planProxy(const ProxySettings& settings);

// Whether the plan looks each origin up before its first request.
bool looksUpOrigins(const ProxyPlan& plan);

// Where a lookup looks: the network's proxy script (detect), or the script at configUrl.
struct ProxySource {
    bool detect = false;
    std::string configUrl;
};

// What one lookup found for a URL.
struct ProxyFound {
    enum class Kind {
        Direct,   // the script says: no proxy
        Proxy,    // the script names proxies
        NoScript, // detection found no script on this network
        Failed,   // the script could not be fetched or run
    };
    Kind kind = Kind::Failed;
    std::string proxy; // Proxy: "host:port;host:port", in the order to try them
    std::string bypass;
};

using ProxyLookup = std::function<ProxyFound(const std::string& url, const ProxySource& source)>;

// How one request goes.
struct ProxyRoute {
    enum class Kind {
        Session, // as the session goes: the request's proxy is left alone
        Direct,
        Named,
    };
    Kind kind = Kind::Session;
    std::string proxy;
    std::string bypass;

    bool operator==(const ProxyRoute&) const = default;
};

// The lookups of one run. What it learnt is kept for the run: a source that found nothing is
// not asked again (detection on a network without a script can take seconds each time), and
// an origin is looked up once.
struct ProxyRoutes {
    ProxyPlan plan;
    bool detectionFailed = false;
    bool scriptFailed = false;
    std::map<std::string, ProxyRoute> byOrigin;
};

// The route of a request to `url`, whose origin is "scheme://host:port"; `lookup` is asked
// only when the plan looks origins up and this origin has not been looked up yet.
ProxyRoute routeFor(ProxyRoutes& routes, const std::string& origin, const std::string& url,
                    const ProxyLookup& lookup);

} // namespace kelvard
