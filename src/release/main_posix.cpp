// The release command's process entry on POSIX systems: arguments arrive as bytes, taken as
// UTF-8 (names that are not stay as they are, for the command to refuse).
#include "release/commands.h"

int main(int argc, char** argv) {
    return kelvard::releaseMain(std::vector<std::string>(argv + 1, argv + argc));
}
