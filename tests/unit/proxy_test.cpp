// The proxy a Windows request goes through, for each kind of system and settings: the session
// chosen from what the system reports, then the route each origin's lookup gives.
#include "updater/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvard {
namespace {

using Found = ProxyFound::Kind;
using Route = ProxyRoute::Kind;

// First value of ProxySettings: whether the system can work out the proxy by itself. It decides
// between the Automatic and the Default session in the cases where a named proxy alone does not
// settle the matter.
constexpr bool kAutomatic = true; // Windows 8.1 on
constexpr bool kOlder = false;    // Windows 7 and 8

struct PlanCase {
    const char* name;
    // In order: the system's ability, detection on or off, the script's URL, the named proxy and
    // its bypass list. The plan beside it has another order: session, proxy, bypass, detection,
    // script URL.
    ProxySettings settings;
    ProxyPlan plan;
};

// A named proxy with neither detection nor a script gives a Named session on both kinds of system.
// In the other rows a newer system gets Automatic, and an older one gets Default, whose plan keeps
// detection, script and named proxy together because routeFor has to try them one after another.
TEST(ProxyPlan, TheSessionFollowsTheSystemAndTheUsersSettings) {
    const PlanCase cases[] = {
        {"a named proxy, newer system",
         {kAutomatic, false, "", "gate:3128", "*.lan;<local>"},
         {ProxySession::Named, "gate:3128", "*.lan;<local>", false, ""}},
        {"a named proxy per scheme, older system",
         {kOlder, false, "", "http=gate:80;https=gate:443", ""},
         {ProxySession::Named, "http=gate:80;https=gate:443", "", false, ""}},
        {"detection on (most machines), newer system",
         {kAutomatic, true, "", "", ""},
         {ProxySession::Automatic, "", "", false, ""}},
        {"a script and a named proxy, newer system",
         {kAutomatic, false, "http://cfg/p.pac", "gate:3128", "<local>"},
         {ProxySession::Automatic, "", "", false, ""}},
        {"nothing set, newer system",
         {kAutomatic, false, "", "", ""},
         {ProxySession::Automatic, "", "", false, ""}},
        {"detection on, older system",
         {kOlder, true, "", "", ""},
         {ProxySession::Default, "", "", true, ""}},
        {"detection, a script and a named proxy, older system",
         {kOlder, true, "http://cfg/p.pac", "gate:3128", "<local>"},
         {ProxySession::Default, "gate:3128", "<local>", true, "http://cfg/p.pac"}},
        {"a script only, older system",
         {kOlder, false, "http://cfg/p.pac", "", ""},
         {ProxySession::Default, "", "", false, "http://cfg/p.pac"}},
        {"nothing set or unreadable, older system",
         {kOlder, false, "", "", ""},
         {ProxySession::Default, "", "", false, ""}},
        {"a bypass list without a proxy, older system",
         {kOlder, false, "", "", "<local>"},
         {ProxySession::Default, "", "", false, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyPlan plan = planProxy(c.settings);
        EXPECT_EQ(plan.session, c.plan.session);
        EXPECT_EQ(plan.proxy, c.plan.proxy);
        EXPECT_EQ(plan.bypass, c.plan.bypass);
        EXPECT_EQ(plan.detect, c.plan.detect);
        EXPECT_EQ(plan.configUrl, c.plan.configUrl);
        // Lookups per origin are needed only when the plan still holds detection or a script URL.
        // Named and Automatic sessions leave nothing to ask.
        EXPECT_EQ(looksUpOrigins(plan), c.plan.detect || !c.plan.configUrl.empty());
    }
}

// A lookup that answers by source and writes down what it was asked.
struct ScriptedLookup {
    ProxyFound detected;
    ProxyFound scripted;
    std::vector<std::string> asked; // "detect URL" or "script URL"

    // The function returned holds a pointer to this object, so the object has to outlive it and
    // stay where it is. Answers are read at call time, which lets a test change `scripted` between
    // requests.
    ProxyLookup lookup() {
        return [this](const std::string& url, const ProxySource& source) {
            // Written down before the answer is chosen, so lookups that fail or find nothing are
            // counted as well.
            asked.push_back((source.detect ? "detect " : "script ") + url);
            EXPECT_EQ(source.configUrl, source.detect ? "" : "http://cfg/p.pac");
            return source.detect ? detected : scripted;
        };
    }
};

const ProxyFound kNothing{Found::NoScript, "", ""};
// Also the script's answer in rows where only detection should be asked: if routeFor went on to
// the script by mistake, `asked` would show the extra entry.
const ProxyFound kBroken{Found::Failed, "", ""};
const ProxyFound kSaysDirect{Found::Direct, "", ""};
const ProxyFound kSaysProxy{Found::Proxy, "pac-gate:8080;pac-spare:8080", "*.lan"};

struct RouteCase {
    const char* name;
    ProxySettings settings;
    ProxyFound detected;
    ProxyFound scripted;
    ProxyRoute route;
    std::vector<std::string> asked;
};

// The sources are tried in a fixed order: detection, the script, the named proxy and last the
// session's own way. The first usable answer ends the search, and "direct" is such an answer: it
// wins even where a named proxy is set. A script that answers with no proxy in its list counts as
// direct too, unlike one that cannot be fetched.
TEST(ProxyRoutes, EachOriginGoesWhereTheLookupsSayOrFallsBack) {
    const std::string url = "https://store.test:443/files/a.bin";
    const std::string detect = "detect " + url;
    const std::string script = "script " + url;
    const ProxyRoute session{Route::Session, "", ""};
    const ProxyRoute direct{Route::Direct, "", ""};
    const ProxyRoute fromScript{Route::Named, "pac-gate:8080;pac-spare:8080", "*.lan"};
    // The fallback when lookups give nothing. A named proxy without detection or a script expects
    // the session route instead, since planProxy has already put that proxy into the session.
    const ProxyRoute named{Route::Named, "gate:3128", "<local>"};
    const RouteCase cases[] = {
        {"detection finds a script naming proxies",
         {kOlder, true, "", "", ""},
         kSaysProxy,
         kBroken,
         fromScript,
         {detect}},
        {"detection finds a script saying direct",
         {kOlder, true, "", "gate:3128", "<local>"},
         kSaysDirect,
         kBroken,
         direct,
         {detect}},
        {"detection finds nothing: the session's way",
         {kOlder, true, "", "", ""},
         kNothing,
         kBroken,
         session,
         {detect}},
        {"detection finds nothing: the named proxy",
         {kOlder, true, "", "gate:3128", "<local>"},
         kNothing,
         kBroken,
         named,
         {detect}},
        {"detection finds nothing, then the script",
         {kOlder, true, "http://cfg/p.pac", "", ""},
         kNothing,
         kSaysProxy,
         fromScript,
         {detect, script}},
        {"a script that cannot be fetched: the named proxy",
         {kOlder, false, "http://cfg/p.pac", "gate:3128", "<local>"},
         kBroken,
         kBroken,
         named,
         {script}},
        {"a script that names no proxy is direct",
         {kOlder, false, "http://cfg/p.pac", "", ""},
         kBroken,
         {Found::Proxy, "", ""},
         direct,
         {script}},
        {"a named proxy alone is the session's: nothing asked",
         {kOlder, false, "", "gate:3128", "<local>"},
         kSaysProxy,
         kSaysProxy,
         session,
         {}},
        {"the system decides: nothing asked",
         {kAutomatic, true, "http://cfg/p.pac", "", ""},
         kSaysProxy,
         kSaysProxy,
         session,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLookup lookup{c.detected, c.scripted, {}};
        // Each row needs its own ProxyRoutes: routeFor keeps its findings there, and all rows use
        // the same origin, so a shared one would answer later rows from the first.
        ProxyRoutes routes{planProxy(c.settings), false, false, {}};
        EXPECT_EQ(routeFor(routes, "https://store.test:443", url, lookup.lookup()), c.route);
        // The order counts as well as the content: with both sources set, detection comes before
        // the script.
        EXPECT_EQ(lookup.asked, c.asked);
    }
}

// One ProxyRoutes serves all requests here, unlike in the test above. Two things are remembered:
// the route of each origin, and for the whole run that a source has proved useless.
TEST(ProxyRoutes, WhatTheLookupsFoundIsKeptForTheRun) {
    const ProxySettings settings{kOlder, true, "http://cfg/p.pac", "", ""};
    const ProxyRoute fromScript{Route::Named, "pac-gate:8080;pac-spare:8080", "*.lan"};
    ScriptedLookup lookup{kNothing, kSaysProxy, {}};
    ProxyRoutes routes{planProxy(settings), false, false, {}};

    const struct {
        const char* origin;
        const char* url;
        // The list grows across requests: two entries after the first, still two after the second,
        // three after the third.
        std::vector<std::string> asked; // all asked so far
    } requests[] = {
        {"http://up.test:80",
         "http://up.test:80/updater",
         {"detect http://up.test:80/updater", "script http://up.test:80/updater"}},
        // Same origin: asked no more.
        {"http://up.test:80",
         "http://up.test:80/other",
         {"detect http://up.test:80/updater", "script http://up.test:80/updater"}},
        // Another origin: detection found nothing on this network, so only the script is asked.
        {"https://store.test:443",
         "https://store.test:443/files/a.bin",
         {"detect http://up.test:80/updater", "script http://up.test:80/updater",
          "script https://store.test:443/files/a.bin"}},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.url);
        EXPECT_EQ(routeFor(routes, request.origin, request.url, lookup.lookup()), fromScript);
        EXPECT_EQ(lookup.asked, request.asked);
    }

    // A script that fails is not fetched again either: later origins take the fallback.
    lookup.scripted = kBroken;
    // This origin is new, so the script is asked once more and now fails. Detection was given up
    // earlier and the settings name no proxy, which leaves the session's way.
    EXPECT_EQ(routeFor(routes, "http://mirror.test:80", "http://mirror.test:80/b", lookup.lookup()),
              (ProxyRoute{Route::Session, "", ""}));
    // Also a new origin, but by now both sources are given up, so the route comes without any
    // lookup.
    EXPECT_EQ(routeFor(routes, "http://late.test:80", "http://late.test:80/c", lookup.lookup()),
              (ProxyRoute{Route::Session, "", ""}));
    // Two lookups for up.test, one for store.test, one for mirror.test and none for late.test.
    EXPECT_EQ(lookup.asked.size(), 4u);
    EXPECT_EQ(lookup.asked.back(), "script http://mirror.test:80/b");
}

} // namespace
} // namespace kelvard
