// The program entry on Windows: the window first, then the run on the same thread; the run's
// outcome becomes the exit code.
#include "common/text.h"
#include "run/run.h"
#include "window/window.h"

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
    const kelvard::RunOptions options = kelvard::runOptionsFrom(commandArguments());
    if (!kelvard::createUi())
        return 1;
    switch (kelvard::runUpdate(options)) {
    case kelvard::RunOutcome::started:
        return 0;
    case kelvard::RunOutcome::otherLauncher:
        // The player asked for the launcher, and one is running: show that one instead.
        kelvard::bringToFront(kelvard::otherLauncher());
        return 0;
    case kelvard::RunOutcome::failed:
        break;
    }
    // The specific reason stays in the status line behind the box.
    kelvard::showFailureMessage();
    return 1;
}
