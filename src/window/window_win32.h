// The launcher window on Windows: one fixed-size progress window painted with GDI.
#pragma once

#include <windows.h>

namespace kelvard {

// Created by createUi and never destroyed by the program; null until then.
extern HWND g_windowHandle;
extern HICON g_icon;      // the 48 px image of icon group 101, or null
extern HFONT g_titleFont; // "Segoe UI", 26 px cell, weight 600
extern HFONT g_bodyFont;  // "Segoe UI", 16 px cell, weight 400

// Creates, shows and paints the window once, and installs it as the status model's window.
// False when the window cannot be created.
bool createUi(HINSTANCE instance);

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void paintWindow(HWND window);

} // namespace kelvard
