// The Windows side of updater/proxy.h: what WinHTTP reports, and the session and request
// options that carry out the plan.
#pragma once

#include "updater/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace kelvard {

// Whether the system finds proxies itself, and the user's Internet settings.
ProxySettings readProxySettings();

// The transfers' asynchronous session, opened as the plan says.
HINTERNET openProxiedSession(const std::wstring& agent, const ProxyPlan& plan);

// A synchronous session for lookUpProxy. Kept for the run, it keeps WinHTTP's own cache of a
// found script for the run too.
HINTERNET openLookupSession(const std::wstring& agent);

// One WinHttpGetProxyForUrl. It blocks while it detects, or fetches and runs the script.
ProxyFound lookUpProxy(HINTERNET lookupSession, const std::string& url, const ProxySource& source);

// Gives a request its route; one that goes the session's way is left alone.
bool setProxyRoute(HINTERNET request, const ProxyRoute& route);

} // namespace kelvard
