/*
 * Chooses the proxy plan from the system's settings, then gives each request its route under that
 * plan. routeFor returns the session's way at once when the plan looks nothing up, else a route
 * remembered for the origin, else the outcome of lookUp. The caller's ProxyRoutes holds the
 * remembered routes and the failure flags, so earlier requests shape later answers.
 */
#include "updater/proxy.h"

#include <optional>

namespace kelvard {

ProxyPlan planProxy(const ProxySettings& settings) {
    const bool lookups = settings.autoDetect || !settings.autoConfigUrl.empty();
    // A proxy the user named and nothing to look up: the same on every system, and the only
    // setting Wine's WinHTTP follows.
    if (!settings.proxy.empty() && !lookups)
        return {ProxySession::Named, settings.proxy, settings.bypass, false, {}};
    if (settings.automaticProxy)
        return {ProxySession::Automatic, {}, {}, false, {}};
    if (!lookups)
        return {};
    // The settings' proxy travels along only as the fallback lookUp uses when detection and script
    // both give nothing; a Default session does not use it by itself.
    return {ProxySession::Default, settings.proxy, settings.bypass, settings.autoDetect,
            settings.autoConfigUrl};
}

bool looksUpOrigins(const ProxyPlan& plan) {
    return plan.detect || !plan.configUrl.empty();
}

namespace {

// The route a found script gives; nullopt when it gave none and the next source is asked.
std::optional<ProxyRoute> routeFound(const ProxyFound& found) {
    switch (found.kind) {
    case ProxyFound::Kind::Direct:
        return ProxyRoute{ProxyRoute::Kind::Direct, {}, {}};
    case ProxyFound::Kind::Proxy:
        if (found.proxy.empty())
            return ProxyRoute{ProxyRoute::Kind::Direct, {}, {}};
        return ProxyRoute{ProxyRoute::Kind::Named, found.proxy, found.bypass};
    case ProxyFound::Kind::NoScript:
    case ProxyFound::Kind::Failed:
        break;
    }
    return std::nullopt;
}

ProxyRoute lookUp(ProxyRoutes& routes, const std::string& url, const ProxyLookup& lookup) {
    const ProxyPlan& plan = routes.plan;
    if (plan.detect && !routes.detectionFailed) {
        if (auto route = routeFound(lookup(url, {true, {}})))
            return *route;
        // The flag holds for every origin: after one failed detection, later origins start at the
        // script.
        routes.detectionFailed = true;
    }
    if (!plan.configUrl.empty() && !routes.scriptFailed) {
        if (auto route = routeFound(lookup(url, {false, plan.configUrl})))
            return *route;
        routes.scriptFailed = true;
    }
    if (!plan.proxy.empty())
        return {ProxyRoute::Kind::Named, plan.proxy, plan.bypass};
    return {};
}

} // namespace

ProxyRoute routeFor(ProxyRoutes& routes, const std::string& origin, const std::string& url,
                    const ProxyLookup& lookup) {
    if (!looksUpOrigins(routes.plan))
        return {};
    if (auto known = routes.byOrigin.find(origin); known != routes.byOrigin.end())
        return known->second;
    // Stored even when nothing was found, so the origin is not looked up again. The first URL's
    // route then serves every URL of that origin.
    return routes.byOrigin.emplace(origin, lookUp(routes, url, lookup)).first->second;
}

} // namespace kelvard
