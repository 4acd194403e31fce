// Prints the CRC-32 of one file as the launcher computes it (crc32Hex), so a script can time
// hashing a whole cached file against cat reading it.
#include "integrity/checksum.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: file_crc FILE\n");
        return 2;
    }
    std::printf("%s\n", kelvard::crc32Hex(argv[1], {}).c_str());
    return 0;
}
