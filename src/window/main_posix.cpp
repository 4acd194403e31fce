// The launcher's process entry on Linux.
#include "window/launcher.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return kelvard::launch(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
