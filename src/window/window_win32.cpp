// The launcher window with Win32 and GDI: created once, repainted from the status model at
// most once a frame (the model decides when), composed off screen and copied in one blit.
//
// A paint costs little: the back buffer, the brushes and the fonts are made once, and the
// parts that never change (bands, rules, icon, title, subtitle, the bar's track) are drawn
// once into a backdrop that each paint copies before drawing the status, the bar's fill, the
// percentage and the detail over it.
//
// The program declares itself aware of each monitor's DPI (launcher.manifest), so Windows never
// stretches its picture: the window lays itself out at its monitor's DPI, with fonts and an icon
// of that size, and again when it is moved to a monitor of another DPI.
#include "window/window.h"

#include "common/wide_win32.h"
#include "run/status.h"
#include "window/layout.h"

#include <windows.h>

#include <commctrl.h>
#include <dwmapi.h>

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>

namespace kelvard {

namespace {

// The fonts and icons of one DPI. Made the first time the window meets that DPI and kept until
// the process ends, so that moving between two monitors makes nothing twice.
struct Look {
    int dpi = kBaseDpi;
    HICON icon = nullptr;      // the 48 px image of icon group 101 at this DPI, or null
    HICON smallIcon = nullptr; // the 16 px image at this DPI, for the caption
    HFONT titleFont = nullptr; // "Segoe UI", 26 px cell at 96 DPI, weight 600
    HFONT bodyFont = nullptr;  // "Segoe UI", 16 px cell at 96 DPI, weight 400
};

// Everything the window keeps. Made once by createUi and kept until the process ends.
struct Ui {
    HWND window = nullptr;
    std::deque<Look> looks;     // a deque: a Look stays where it is as others are added
    const Look* look = nullptr; // the one of the window's DPI
    HBRUSH gold = nullptr;      // the gold rule and the bar's fill
    // Off-screen pictures of the client area's size and DPI: the fixed parts, and the one
    // composed.
    int width = 0;
    int height = 0;
    int dpi = 0;
    HDC backdrop = nullptr;
    HDC buffer = nullptr;
    bool failureShown = false; // the failure box is up; the window may not be closed under it
};

Ui g_ui;

constexpr WORD kIconGroup = 101;
constexpr int kSmallIconSize = 16;
// WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX: movable, minimisable, closable, never resized.
constexpr DWORD kWindowStyle = 0xCA0000;
// DWMWA_USE_IMMERSIVE_DARK_MODE; older systems ignore it and keep a light caption.
constexpr DWORD kDarkCaptionAttribute = 20;

constexpr UINT kTitleFormat = DT_SINGLELINE | DT_VCENTER;
constexpr UINT kSubtitleFormat = DT_SINGLELINE;
constexpr UINT kStatusFormat = DT_SINGLELINE | DT_END_ELLIPSIS;
constexpr UINT kPercentFormat = DT_SINGLELINE | DT_RIGHT;
constexpr UINT kDetailFormat = DT_WORDBREAK | DT_END_ELLIPSIS;

COLORREF colour(std::uint32_t word) {
    return static_cast<COLORREF>(word);
}

RECT winRect(const Rect& r) {
    return RECT{r.left, r.top, r.right, r.bottom};
}

// ---- the DPI ----------------------------------------------------------------------------

// The per-monitor functions of Windows 10 1607 and later, looked up at run time: a program
// that imported them would not start on older systems.
struct DpiFunctions {
    UINT(WINAPI* dpiForWindow)(HWND) = nullptr;
    BOOL(WINAPI* adjustForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
    BOOL(WINAPI* enableNonClientScaling)(HWND) = nullptr;
};

template <typename Function> void lookUp(HMODULE module, const char* name, Function& function) {
    // Through void(*)(): the one function type that GCC lets any other be cast from.
    const auto found = reinterpret_cast<void (*)()>(GetProcAddress(module, name));
    function = reinterpret_cast<Function>(found);
}

const DpiFunctions& dpiFunctions() {
    static const DpiFunctions functions = [] {
        DpiFunctions f;
        if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
            lookUp(user32, "GetDpiForWindow", f.dpiForWindow);
            lookUp(user32, "AdjustWindowRectExForDpi", f.adjustForDpi);
            lookUp(user32, "EnableNonClientDpiScaling", f.enableNonClientScaling);
        }
        return f;
    }();
    return functions;
}

// The DPI of the monitor the window is on; before Windows 10 the system's, which is what
// Windows 7 and 8 scale a DPI-aware program's windows by.
int dpiOf(HWND window) {
    const DpiFunctions& f = dpiFunctions();
    UINT dpi = f.dpiForWindow ? f.dpiForWindow(window) : 0;
    if (dpi == 0) {
        HDC dc = GetDC(window);
        dpi = static_cast<UINT>(GetDeviceCaps(dc, LOGPIXELSY));
        ReleaseDC(window, dc);
    }
    return dpi > 0 ? static_cast<int>(dpi) : kBaseDpi;
}

// The window's outer size for the client area at `dpi`, caption and borders of that DPI.
SIZE outerSize(int dpi) {
    RECT outer = {0, 0, scaled(kClientWidth, dpi), scaled(kClientHeight, dpi)};
    const DpiFunctions& f = dpiFunctions();
    if (!f.adjustForDpi || !f.adjustForDpi(&outer, kWindowStyle, FALSE, 0, static_cast<UINT>(dpi)))
        AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
    return SIZE{outer.right - outer.left, outer.bottom - outer.top};
}

// ---- fonts and icons ----------------------------------------------------------------------

// The image of icon group 101 nearest `size`, which Windows scales to it when the group has
// no image of exactly that size.
HICON loadIcon(HINSTANCE instance, int size) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON, size,
                                         size, LR_DEFAULTCOLOR));
}

HFONT createFont(int height, int weight) {
    const std::wstring face = wide(kFontFace);
    return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, face.c_str());
}

const Look& lookFor(int dpi) {
    for (const Look& look : g_ui.looks)
        if (look.dpi == dpi)
            return look;
    const HINSTANCE instance = GetModuleHandleW(nullptr); // its resources hold the icons
    Look look;
    look.dpi = dpi;
    look.icon = loadIcon(instance, scaled(kIconSize, dpi));
    look.smallIcon = loadIcon(instance, scaled(kSmallIconSize, dpi));
    look.titleFont = createFont(scaled(kTitleFontHeight, dpi), kTitleFontWeight);
    look.bodyFont = createFont(scaled(kBodyFontHeight, dpi), kBodyFontWeight);
    g_ui.looks.push_back(look);
    return g_ui.looks.back();
}

void fill(HDC dc, const Rect& area, HBRUSH brush) {
    const RECT r = winRect(area);
    FillRect(dc, &r, brush);
}

void fillColour(HDC dc, const Rect& area, std::uint32_t word) {
    HBRUSH brush = CreateSolidBrush(colour(word));
    fill(dc, area, brush);
    DeleteObject(brush);
}

void drawText(HDC dc, const std::wstring& text, const Rect& area, UINT format) {
    RECT r = winRect(area);
    DrawTextW(dc, text.c_str(), -1, &r, format);
}

// The position that centres an outer extent in the work area, never before its start.
int centred(LONG start, LONG end, int extent) {
    return static_cast<int>(start) + std::max(0, (static_cast<int>(end - start) - extent) / 2);
}

// A memory DC holding a bitmap like the window's; it keeps its bitmap until the process ends.
HDC offscreen(HDC like, int w, int h) {
    HDC dc = CreateCompatibleDC(like);
    SelectObject(dc, CreateCompatibleBitmap(like, w, h));
    return dc;
}

// A text part in its font and placement.
void drawPart(HDC dc, const DrawItem& item, HFONT font, UINT format) {
    SelectObject(dc, font);
    SetTextColor(dc, colour(item.colour));
    drawText(dc, wide(item.text), item.area, format);
}

// One part of the picture, with GDI; the gold that the bar fills with many times a second
// has a brush of its own.
void draw(HDC dc, const DrawItem& item) {
    switch (item.part) {
    case Part::fill:
        return item.colour == kGold ? fill(dc, item.area, g_ui.gold)
                                    : fillColour(dc, item.area, item.colour);
    case Part::icon:
        if (g_ui.look->icon)
            DrawIconEx(dc, item.area.left, item.area.top, g_ui.look->icon, item.area.width(),
                       item.area.height(), 0, nullptr, DI_NORMAL);
        return;
    case Part::title:
        return drawPart(dc, item, g_ui.look->titleFont, kTitleFormat);
    case Part::subtitle:
        return drawPart(dc, item, g_ui.look->bodyFont, kSubtitleFormat);
    case Part::status:
        return drawPart(dc, item, g_ui.look->bodyFont, kStatusFormat);
    case Part::percent:
        return drawPart(dc, item, g_ui.look->bodyFont, kPercentFormat);
    case Part::detail:
        return drawPart(dc, item, g_ui.look->bodyFont, kDetailFormat);
    }
}

// The parts of the picture that no model changes, in the window's drawing order.
void paintFixedParts(HDC dc, int w, int h) {
    SetBkMode(dc, TRANSPARENT);
    for (const DrawItem& item : fixedPicture(w, h, g_ui.look->dpi))
        draw(dc, item);
}

// Makes the off-screen pictures for the client area's size and DPI (again, should either
// change).
void prepareBuffers(HDC surface, int w, int h) {
    if (g_ui.buffer && g_ui.width == w && g_ui.height == h && g_ui.dpi == g_ui.look->dpi)
        return;
    for (HDC dc : {g_ui.backdrop, g_ui.buffer}) {
        if (dc) {
            DeleteObject(GetCurrentObject(dc, OBJ_BITMAP));
            DeleteDC(dc);
        }
    }
    g_ui.width = w;
    g_ui.height = h;
    g_ui.dpi = g_ui.look->dpi;
    g_ui.backdrop = offscreen(surface, w, h);
    g_ui.buffer = offscreen(surface, w, h);
    paintFixedParts(g_ui.backdrop, w, h);
    SetBkMode(g_ui.buffer, TRANSPARENT);
    SelectObject(g_ui.buffer, g_ui.look->bodyFont);
}

void paintWindow(HWND window) {
    PAINTSTRUCT paint;
    HDC surface = BeginPaint(window, &paint);
    RECT client = {0, 0, 0, 0};
    GetClientRect(window, &client);
    const int w = static_cast<int>(client.right);
    const int h = static_cast<int>(client.bottom);
    prepareBuffers(surface, w, h);
    HDC buffer = g_ui.buffer;

    BitBlt(buffer, 0, 0, w, h, g_ui.backdrop, 0, 0, SRCCOPY);
    const StatusModel& model = statusModel();
    for (const DrawItem& item :
         modelPicture(w, g_ui.look->dpi, model.status, model.percent, model.detail))
        draw(buffer, item);

    BitBlt(surface, 0, 0, w, h, buffer, 0, 0, SRCCOPY);
    EndPaint(window, &paint);
}

// The player closed the window: the launcher ends at once, wherever the run stands, with
// nothing more done. Not DestroyWindow and ExitProcess: under X the window's destruction
// waits for the window manager to withdraw it (seconds without one), and ExitProcess runs
// the DLLs' detach code after cutting off WinHTTP's threads wherever they were.
[[noreturn]] void endNow() {
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0); // not reached: TerminateProcess on the own process does not return
}

// Takes the fonts and icons of `dpi`; the next paint lays the picture out at it.
void useDpi(HWND window, int dpi) {
    g_ui.look = &lookFor(dpi);
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(g_ui.look->icon));
    SendMessageW(
        window, WM_SETICON, ICON_SMALL,
        reinterpret_cast<LPARAM>(g_ui.look->smallIcon ? g_ui.look->smallIcon : g_ui.look->icon));
}

// The window went to a monitor of another DPI (or that monitor's scaling changed): Windows
// suggests a rectangle for it there, which is taken as it is.
void moveToDpi(HWND window, int dpi, const RECT& suggested) {
    useDpi(window, dpi);
    SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(window, nullptr, FALSE);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        // Where the manifest's per-monitor awareness is the first version (Windows 10 before
        // 1703), the caption follows the DPI only when asked; the second does it by itself.
        if (dpiFunctions().enableNonClientScaling)
            dpiFunctions().enableNonClientScaling(window);
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_GETDPISCALEDSIZE: {
        // The size Windows suggests for another DPI would be scaled from the whole outer size
        // and could miss the client area's by a pixel; this one is exact.
        *reinterpret_cast<SIZE*>(lParam) = outerSize(static_cast<int>(LOWORD(wParam)));
        return TRUE;
    }
    case WM_DPICHANGED:
        moveToDpi(window, static_cast<int>(HIWORD(wParam)), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_CLOSE:
        // Under the failure box the run is over: the box decides how the launcher ends.
        if (g_ui.failureShown)
            return 0;
        endNow();
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        paintWindow(window);
        return 0;
    case WM_ERASEBKGND:
        // Every paint covers every pixel; erasing first would only flicker.
        return 1;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Paints the model now: the repaint request is answered before the call returns.
void paintNow() {
    RedrawWindow(g_ui.window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
}

void drainMessages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        // The window was destroyed some other way: the launcher ends here too.
        if (message.message == WM_QUIT)
            endNow();
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

const StatusWindow kStatusWindow = {drainMessages, paintNow};

// The window's outer rectangle at `dpi`, centred in the work area.
RECT placeAt(int dpi) {
    const SIZE outer = outerSize(dpi);
    // A failed query leaves the zero rectangle, which places the window at (0, 0).
    RECT work = {0, 0, 0, 0};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int x = centred(work.left, work.right, static_cast<int>(outer.cx));
    const int y = centred(work.top, work.bottom, static_cast<int>(outer.cy));
    return RECT{x, y, x + outer.cx, y + outer.cy};
}

} // namespace

bool createUi() {
    // The program's own module: its resources hold the icons.
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    g_ui.gold = CreateSolidBrush(colour(kGold));

    const std::wstring className = wide(kWindowClass);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconGroup));
    if (!windowClass.hIcon)
        windowClass.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = CreateSolidBrush(colour(kBackground));
    windowClass.lpszClassName = className.c_str();
    RegisterClassW(&windowClass);

    // Made hidden in its place at 96 DPI first: the DPI of the monitor there is known only
    // once the window exists. It then takes its size at that DPI, centred again.
    const std::wstring title = wide(kWindowTitle);
    const RECT first = placeAt(kBaseDpi);
    g_ui.window = CreateWindowExW(0, className.c_str(), title.c_str(), kWindowStyle, first.left,
                                  first.top, first.right - first.left, first.bottom - first.top,
                                  nullptr, nullptr, instance, nullptr);
    if (!g_ui.window)
        return false;
    const int dpi = dpiOf(g_ui.window);
    useDpi(g_ui.window, dpi);
    if (dpi != kBaseDpi) {
        const RECT place = placeAt(dpi);
        SetWindowPos(g_ui.window, nullptr, place.left, place.top, place.right - place.left,
                     place.bottom - place.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    setStatusWindow(&kStatusWindow);

    const BOOL dark = TRUE;
    DwmSetWindowAttribute(g_ui.window, kDarkCaptionAttribute, &dark, sizeof(dark));

    ShowWindow(g_ui.window, SW_SHOW);
    UpdateWindow(g_ui.window);
    return true;
}

void showFailureMessage() {
    g_ui.failureShown = true;
    MessageBoxW(g_ui.window, wide(kFailureMessage).c_str(), wide(kWindowTitle).c_str(),
                MB_ICONERROR);
    g_ui.failureShown = false;
}

namespace {

struct LauncherSearch {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK matchLauncher(HWND window, LPARAM parameter) {
    auto& search = *reinterpret_cast<LauncherSearch*>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t name[64];
    if (owner != search.processId || GetClassNameW(window, name, 64) == 0 ||
        wide(kWindowClass) != name)
        return TRUE;
    search.found = window;
    return FALSE;
}

} // namespace

void bringToFront(std::uint64_t processId) {
    if (processId == 0 || processId > MAXDWORD)
        return;
    LauncherSearch search{static_cast<DWORD>(processId), nullptr};
    EnumWindows(matchLauncher, reinterpret_cast<LPARAM>(&search));
    if (!search.found)
        return;
    // This process was started by the player a moment ago and its own window is in front, so
    // Windows lets it hand the foreground on.
    ShowWindow(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
    // Windows raises the window it activates; Wine activates it where it stands.
    BringWindowToTop(search.found);
}

} // namespace kelvard
