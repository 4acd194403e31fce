/* Starts a program that believes it lies in a folder whose name holds an unpaired surrogate.
 *
 * NTFS allows such names; Wine keeps none (it maps names through UTF-8), so the program's own
 * name is changed where the system reports it from: the loader's entry for the main module,
 * which GetModuleFileNameW reads. The program is started under the debugging interface,
 * renamed at the loader's first breakpoint (the loader has listed the module, the program's
 * code has not run yet) and let go; the reported name puts " " and U+D800 after the name of
 * its folder. Its exit code is the stand-in's; 100 when the renaming failed.
 *
 *     surrogate_start.exe <program> [arguments...]
 *
 * Build: x86_64-w64-mingw32-gcc -O2 -municode -o surrogate_start.exe surrogate_start.c
 */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>
#include <winternl.h>

enum { kFailed = 100 };

/* Offsets in the 64-bit loader structures: PEB.Ldr, PEB_LDR_DATA.InLoadOrderModuleList and
 * LDR_DATA_TABLE_ENTRY.FullDllName (the first entry in load order is the main module). */
enum { kPebLdr = 0x18, kLdrLoadOrder = 0x10, kEntryFullName = 0x48 };

typedef NTSTATUS(NTAPI* QueryProcess)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

static BOOL readAt(HANDLE process, ULONG_PTR address, void* out, SIZE_T size) {
    SIZE_T done = 0;
    return ReadProcessMemory(process, (LPCVOID)address, out, size, &done) && done == size;
}

static BOOL renameModule(HANDLE process, const wchar_t* program) {
    QueryProcess query = (QueryProcess)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                                             "NtQueryInformationProcess");
    PROCESS_BASIC_INFORMATION basic;
    if (!query || query(process, ProcessBasicInformation, &basic, sizeof basic, NULL) != 0)
        return FALSE;
    ULONG_PTR ldr = 0, entry = 0;
    if (!readAt(process, (ULONG_PTR)basic.PebBaseAddress + kPebLdr, &ldr, sizeof ldr) ||
        !readAt(process, ldr + kLdrLoadOrder, &entry, sizeof entry))
        return FALSE;

    wchar_t name[MAX_PATH + 8];
    const wchar_t* slash = wcsrchr(program, L'\\');
    if (!slash || wcslen(program) + 3 > MAX_PATH)
        return FALSE;
    swprintf(name, MAX_PATH + 8, L"%.*ls \xD800%ls", (int)(slash - program), program, slash);
    const SIZE_T bytes = (wcslen(name) + 1) * sizeof(wchar_t);
    void* copy = VirtualAllocEx(process, NULL, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    SIZE_T done = 0;
    if (!copy || !WriteProcessMemory(process, copy, name, bytes, &done) || done != bytes)
        return FALSE;
    UNICODE_STRING full = {(USHORT)(bytes - sizeof(wchar_t)), (USHORT)bytes, copy};
    return WriteProcessMemory(process, (LPVOID)(entry + kEntryFullName), &full, sizeof full,
                              &done) &&
           done == sizeof full;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        fwprintf(stderr, L"usage: surrogate_start.exe <program> [arguments...]\n");
        return kFailed;
    }
    wchar_t commandLine[4096] = L"";
    for (int i = 1; i < argc; ++i)
        swprintf(commandLine + wcslen(commandLine), 4096 - wcslen(commandLine), L"%ls\"%ls\"",
                 i > 1 ? L" " : L"", argv[i]);
    STARTUPINFOW startup = {0};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started;
    if (!CreateProcessW(argv[1], commandLine, NULL, NULL, FALSE, DEBUG_ONLY_THIS_PROCESS, NULL,
                        NULL, &startup, &started))
        return kFailed;
    BOOL renamed = FALSE;
    DEBUG_EVENT event;
    while (!renamed && WaitForDebugEvent(&event, INFINITE)) {
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            else if (!renameModule(started.hProcess, argv[1]))
                return kFailed;
            else
                renamed = TRUE;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            return kFailed;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    }
    DebugSetProcessKillOnExit(FALSE);
    if (!renamed || !DebugActiveProcessStop(started.dwProcessId))
        return kFailed;
    DWORD code = kFailed;
    WaitForSingleObject(started.hProcess, INFINITE);
    GetExitCodeProcess(started.hProcess, &code);
    return (int)code;
}
