/*
 * Carries out the proxy plan with WinHTTP. readProxySettings gathers what planProxy decides on,
 * and openProxiedSession opens the asynchronous session that the plan asks for. For plans that
 * look origins up, lookUpProxy asks through a separate synchronous session, and setProxyRoute puts
 * the resulting route on a single request. Text is UTF-8 outside and UTF-16 towards WinHTTP,
 * converted at each call.
 */
#include "updater/proxy_winhttp.h"

#include "common/text.h"
#include "common/wide_win32.h"

#include <utility>

namespace kelvard {

namespace {

// A string WinHTTP allocated, freed once copied.
std::string takeText(LPWSTR text) {
    if (!text)
        return {};
    // Copied before the free, after which the caller's pointer must not be used again. A null text
    // stands for a setting that is not there and becomes an empty string.
    const std::wstring copy(text);
    GlobalFree(text);
    return utf8(std::u16string(copy.begin(), copy.end()));
}

// Systems before Windows 8.1 refuse the access type.
bool systemFindsProxies() {
    // The probe sends nothing: only whether WinHttpOpen accepts the access type counts, so the
    // handle is closed at once.
    HINTERNET probe = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
    if (!probe)
        return false;
    WinHttpCloseHandle(probe);
    return true;
}

} // namespace

ProxySettings readProxySettings() {
    ProxySettings settings;
    settings.automaticProxy = systemFindsProxies();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
    // When the call fails the fields keep their empty defaults, and planProxy then chooses between
    // the automatic and the default session alone.
    if (WinHttpGetIEProxyConfigForCurrentUser(&config)) {
        settings.autoDetect = config.fAutoDetect;
        settings.autoConfigUrl = takeText(config.lpszAutoConfigUrl);
        settings.proxy = takeText(config.lpszProxy);
        settings.bypass = takeText(config.lpszProxyBypass);
    }
    return settings;
}

HINTERNET openProxiedSession(const std::wstring& agent, const ProxyPlan& plan) {
    if (plan.session == ProxySession::Named) {
        const std::wstring proxy = wide(utf16(plan.proxy));
        const std::wstring bypass = wide(utf16(plan.bypass));
        // WinHTTP would take an empty string as a bypass list, so an empty one is passed as the
        // constant for none.
        return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                           bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(),
                           WINHTTP_FLAG_ASYNC);
    }
    const DWORD access = plan.session == ProxySession::Automatic
                             ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                             : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    return WinHttpOpen(agent.c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                       WINHTTP_FLAG_ASYNC);
}

HINTERNET openLookupSession(const std::wstring& agent) {
    return WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
}

ProxyFound lookUpProxy(HINTERNET lookupSession, const std::string& url, const ProxySource& source) {
    const std::wstring target = wide(utf16(url));
    // Kept in a local because options holds only a pointer into it, which both calls below read.
    const std::wstring configUrl = wide(utf16(source.configUrl));
    WINHTTP_AUTOPROXY_OPTIONS options = {};
    if (source.detect) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = configUrl.c_str();
    }
    WINHTTP_PROXY_INFO info = {};
    BOOL found = WinHttpGetProxyForUrl(lookupSession, target.c_str(), &options, &info);
    if (!found && GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
        // The script's server asked who we are: the user's own logon is offered only then.
        options.fAutoLogonIfChallenged = TRUE;
        found = WinHttpGetProxyForUrl(lookupSession, target.c_str(), &options, &info);
    }
    if (!found) {
        // The error code is that of the last WinHttpGetProxyForUrl made, so no other system call
        // may come between it and this line.
        const bool nothing = GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED;
        return {nothing ? ProxyFound::Kind::NoScript : ProxyFound::Kind::Failed, {}, {}};
    }
    // Both strings are taken before the access type is looked at, so that they are freed on the
    // direct path too.
    std::string proxy = takeText(info.lpszProxy);
    std::string bypass = takeText(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        return {ProxyFound::Kind::Direct, {}, {}};
    return {ProxyFound::Kind::Proxy, std::move(proxy), std::move(bypass)};
}

bool setProxyRoute(HINTERNET request, const ProxyRoute& route) {
    if (route.kind == ProxyRoute::Kind::Session)
        return true;
    // Not const, since WINHTTP_PROXY_INFO takes writable pointers; both strings must live until
    // WinHttpSetOption returns. For a direct route the pointers stay null.
    std::wstring proxy = wide(utf16(route.proxy));
    std::wstring bypass = wide(utf16(route.bypass));
    WINHTTP_PROXY_INFO info = {};
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (route.kind == ProxyRoute::Kind::Named) {
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        info.lpszProxy = proxy.data();
        info.lpszProxyBypass = bypass.empty() ? nullptr : bypass.data();
    }
    return WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info));
}

} // namespace kelvard
