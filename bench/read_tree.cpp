// The floor for hashing a release: every regular file below a directory read once into one
// reused buffer per thread, with nothing done to the bytes. bench/catalog_bench.py sets
// `kelvard-release catalog` against it, so the difference is what hashing costs.
//
// Usage: read_tree DIR THREADS    prints the bytes read
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: read_tree DIR THREADS\n");
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (entry.is_regular_file())
            files.push_back(entry.path());
    }
    std::atomic<std::size_t> next{0};
    std::atomic<unsigned long long> total{0};
    const auto work = [&] {
        std::vector<char> buffer(256 * 1024); // the release command's read size
        for (std::size_t i = next++; i < files.size(); i = next++) {
            std::ifstream in(files[i], std::ios::binary);
            while (in) {
                in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                total += static_cast<unsigned long long>(in.gcount());
            }
        }
    };
    std::vector<std::thread> pool;
    for (int i = 1; i < std::stoi(argv[2]); ++i)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
    std::printf("%llu\n", total.load());
    return 0;
}
