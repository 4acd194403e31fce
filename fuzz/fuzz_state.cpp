// The state reader over any file content: it never fails, and what it reads is written back
// and read again unchanged.
#include "local/state.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

const std::filesystem::path& directory() {
    static const std::filesystem::path made = [] {
        char name[] = "/tmp/kelvard-fuzz-state-XXXXXX";
        if (!mkdtemp(name))
            std::abort();
        return std::filesystem::path(name);
    }();
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is both files, split at its first NUL: the revision file, then the record.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = std::min(input.find('\0'), input.size());
    std::ofstream(directory() / kelvard::kRevisionFile, std::ios::binary | std::ios::trunc)
        << input.substr(0, split);
    std::ofstream(directory() / kelvard::kVerifiedFile, std::ios::binary | std::ios::trunc)
        << input.substr(std::min(split + 1, input.size()));

    const kelvard::UpdaterState read = kelvard::readUpdaterState(directory());
    if (!kelvard::writeUpdaterState(directory(), read))
        std::abort();
    const kelvard::UpdaterState again = kelvard::readUpdaterState(directory());
    if (again.revision != read.revision || again.files != read.files ||
        again.extracted != read.extracted)
        std::abort();
    return 0;
}
