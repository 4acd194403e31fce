// The release command's process entry on Windows: the UTF-16 command line as UTF-8, and
// output as the bytes written, so answers and reports read the same as on other systems.
#include "release/commands.h"

#include "common/text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

int wmain(int argc, wchar_t** argv) {
    // No "\n" to "\r\n" translation: an answer written to standard output is the answer.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Names in reports are UTF-8; a console shows them as such.
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.push_back(kelvard::utf8(
            std::u16string(argv[i], argv[i] + std::char_traits<wchar_t>::length(argv[i]))));
    return kelvard::releaseMain(arguments);
}
