// Downloads one URL into a file through httpRequest and prints the seconds it took, so a
// script can set the launcher's transport against other clients on the same server.
#include "updater/http.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: transport_bench URL TARGET\n");
        return 2;
    }
    const std::filesystem::path target = argv[2];
    kelvard::HttpResult result;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = kelvard::httpRequest(argv[1], "GET", "", &target, result, {}, {});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) {
        std::fprintf(stderr, "%s\n", result.error.c_str());
        return 1;
    }
    std::printf("%.6f\n", elapsed.count());
    return 0;
}
