/* A stand-in for the game client in end-to-end tests.
 *
 * Writes "game-record.txt" into its working directory: line 1 is its full command line
 * (GetCommandLineW), line 2 its working directory (GetCurrentDirectoryW), both as UTF-8,
 * each ended by "\n". Exits 0 when the record was written, 1 otherwise.
 *
 * Build as a GUI program, so that starting it opens no console:
 * x86_64-w64-mingw32-gcc -O2 -mwindows -o fake_game.exe fake_game.c
 */
#include <windows.h>

static int writeUtf8Line(HANDLE file, const wchar_t* text) {
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (length <= 0)
        return 0;
    char* buffer = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)length);
    if (!buffer)
        return 0;
    WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, length, NULL, NULL);
    buffer[length - 1] = '\n'; /* the terminating zero becomes the line end */
    DWORD written = 0;
    BOOL ok = WriteFile(file, buffer, (DWORD)length, &written, NULL) && written == (DWORD)length;
    HeapFree(GetProcessHeap(), 0, buffer);
    return ok;
}

int main(void) {
    wchar_t directory[32768];
    DWORD length = GetCurrentDirectoryW(32768, directory);
    if (length == 0 || length >= 32768)
        return 1;
    HANDLE file = CreateFileW(L"game-record.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    int ok = writeUtf8Line(file, GetCommandLineW()) && writeUtf8Line(file, directory);
    CloseHandle(file);
    return ok ? 0 : 1;
}
