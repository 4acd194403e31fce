// The archive extractor over any bytes, in a sandbox: whatever the archive holds, nothing is
// written outside the destination, no link is left anywhere, and the files beside the
// destination stay as they were.
#include "local/archive.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Sandbox {
    fs::path root;
    fs::path archive, destination, outside;

    Sandbox() {
        char name[] = "/tmp/kelvard-fuzz-extract-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        root = name;
        archive = root / "archive.zip";
        destination = root / "client" / "data";
        outside = root / "outside";
        fs::create_directories(outside);
        std::ofstream(outside / "sentinel.txt") << "sentinel";
    }
};

const Sandbox& sandbox() {
    static const Sandbox made;
    return made;
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything in the sandbox is the archive, the sentinel, or lies inside the destination;
// nothing is a link.
bool contained(const Sandbox& box) {
    std::error_code error;
    for (auto walk = fs::recursive_directory_iterator(box.root, error);
         !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path& path = walk->path();
        if (walk->is_symlink() || (walk->is_regular_file() && fs::hard_link_count(path) != 1))
            return false;
        const std::string text = path.string();
        const bool known = path == box.archive || path == box.outside ||
                           path == box.outside / "sentinel.txt" || path == box.root / "client" ||
                           path == box.destination ||
                           text.starts_with(box.destination.string() + "/");
        if (!known)
            return false;
    }
    return !error && contentOf(box.outside / "sentinel.txt") == "sentinel";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Sandbox& box = sandbox();
    std::ofstream(box.archive, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    kelvard::extractArchive(box.archive, box.destination, {});
    if (!contained(box))
        std::abort();
    std::error_code ignored;
    fs::remove_all(box.destination, ignored);
    return 0;
}
