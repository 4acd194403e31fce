// The launcher window with Win32 and GDI: created once, repainted from the status model at
// most once a frame (the model decides when), composed off screen and copied in one blit.
//
// A paint costs little: the back buffer, the brushes and the fonts are made once, and the
// parts that never change (bands, rules, icon, title, subtitle, the bar's track) are drawn
// once into a backdrop that each paint copies before drawing the status, the bar's fill, the
// percentage and the detail over it.
#include "window/window.h"

#include "common/wide_win32.h"
#include "run/status.h"
#include "window/layout.h"

#include <windows.h>

#include <commctrl.h>
#include <dwmapi.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kelvard {

namespace {

// Everything the window keeps. Made once by createUi and kept until the process ends.
struct Ui {
    HWND window = nullptr;
    HICON icon = nullptr;      // the 48 px image of icon group 101, or null
    HFONT titleFont = nullptr; // "Segoe UI", 26 px cell, weight 600
    HFONT bodyFont = nullptr;  // "Segoe UI", 16 px cell, weight 400
    HBRUSH gold = nullptr;     // the gold rule and the bar's fill
    // Off-screen pictures of the client area's size: the fixed parts, and the one composed.
    int width = 0;
    int height = 0;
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

HICON loadIcon(HINSTANCE instance, int size) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON, size,
                                         size, LR_DEFAULTCOLOR));
}

HFONT createFont(int height, int weight) {
    const std::wstring face = wide(kFontFace);
    return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, face.c_str());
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
        if (g_ui.icon)
            DrawIconEx(dc, item.area.left, item.area.top, g_ui.icon, item.area.width(),
                       item.area.height(), 0, nullptr, DI_NORMAL);
        return;
    case Part::title:
        return drawPart(dc, item, g_ui.titleFont, kTitleFormat);
    case Part::subtitle:
        return drawPart(dc, item, g_ui.bodyFont, kSubtitleFormat);
    case Part::status:
        return drawPart(dc, item, g_ui.bodyFont, kStatusFormat);
    case Part::percent:
        return drawPart(dc, item, g_ui.bodyFont, kPercentFormat);
    case Part::detail:
        return drawPart(dc, item, g_ui.bodyFont, kDetailFormat);
    }
}

// The parts of the picture that no model changes, in the window's drawing order.
void paintFixedParts(HDC dc, int w, int h) {
    SetBkMode(dc, TRANSPARENT);
    for (const DrawItem& item : fixedPicture(w, h))
        draw(dc, item);
}

// Makes the off-screen pictures for the client area's size (again, should it change).
void prepareBuffers(HDC surface, int w, int h) {
    if (g_ui.buffer && g_ui.width == w && g_ui.height == h)
        return;
    for (HDC dc : {g_ui.backdrop, g_ui.buffer}) {
        if (dc) {
            DeleteObject(GetCurrentObject(dc, OBJ_BITMAP));
            DeleteDC(dc);
        }
    }
    g_ui.width = w;
    g_ui.height = h;
    g_ui.backdrop = offscreen(surface, w, h);
    g_ui.buffer = offscreen(surface, w, h);
    paintFixedParts(g_ui.backdrop, w, h);
    SetBkMode(g_ui.buffer, TRANSPARENT);
    SelectObject(g_ui.buffer, g_ui.bodyFont);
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
    for (const DrawItem& item : modelPicture(w, model.status, model.percent, model.detail))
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

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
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

} // namespace

bool createUi() {
    // The program's own module: its resources hold the icons.
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    g_ui.icon = loadIcon(instance, kIconSize);
    HICON smallIcon = loadIcon(instance, kSmallIconSize);

    g_ui.titleFont = createFont(kTitleFontHeight, kTitleFontWeight);
    g_ui.bodyFont = createFont(kBodyFontHeight, kBodyFontWeight);
    g_ui.gold = CreateSolidBrush(colour(kGold));

    const std::wstring className = wide(kWindowClass);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = g_ui.icon ? g_ui.icon : LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = CreateSolidBrush(colour(kBackground));
    windowClass.lpszClassName = className.c_str();
    RegisterClassW(&windowClass);

    RECT outer = {0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&outer, kWindowStyle, FALSE, 0);
    const int outerWidth = static_cast<int>(outer.right - outer.left);
    const int outerHeight = static_cast<int>(outer.bottom - outer.top);

    // A failed query leaves the zero rectangle, which places the window at (0, 0).
    RECT work = {0, 0, 0, 0};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int x = centred(work.left, work.right, outerWidth);
    const int y = centred(work.top, work.bottom, outerHeight);

    const std::wstring title = wide(kWindowTitle);
    g_ui.window = CreateWindowExW(0, className.c_str(), title.c_str(), kWindowStyle, x, y,
                                  outerWidth, outerHeight, nullptr, nullptr, instance, nullptr);
    if (!g_ui.window)
        return false;
    setStatusWindow(&kStatusWindow);

    SendMessageW(g_ui.window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(g_ui.icon));
    SendMessageW(g_ui.window, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(smallIcon ? smallIcon : g_ui.icon));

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
