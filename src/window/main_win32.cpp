// The launcher's process entry on Windows: the command line as every Windows program splits it.
#include "common/text.h"
#include "window/launcher.h"

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

namespace {

// The arguments after the program's name, split as every Windows program splits them.
std::vector<std::string> commandArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words)
        return arguments;
    for (int i = 1; i < count; ++i) {
        const std::wstring_view word = words[i];
        arguments.push_back(kelvard::utf8(std::u16string(word.begin(), word.end())));
    }
    LocalFree(words);
    return arguments;
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return kelvard::launch(commandArguments());
}
