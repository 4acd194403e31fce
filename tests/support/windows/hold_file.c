/* Holds a file open as a running game holds its data: no sharing at all, so nobody else can
 * open, replace or delete it meanwhile.
 *
 * hold_file.exe FILE SECONDS: opens FILE, then writes FILE.held to say so, and keeps FILE
 * open for SECONDS before it exits 0. Exits 1 when FILE cannot be opened.
 *
 * x86_64-w64-mingw32-gcc -O2 -municode -o hold_file.exe hold_file.c
 */
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    HANDLE held =
        CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    wchar_t marker[32768];
    if (swprintf(marker, 32768, L"%ls.held", argv[1]) < 0)
        return 1;
    HANDLE note =
        CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (note != INVALID_HANDLE_VALUE)
        CloseHandle(note);
    Sleep((DWORD)wcstoul(argv[2], NULL, 10) * 1000);
    CloseHandle(held);
    return 0;
}
