// The catalog scanner over any answer: it never fails, every checksum it yields is in normal
// form, every path it yields is text of the answer, and a base belongs to an indexed entry.
#include "common/text.h"
#include "updater/catalog.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const kelvard::Catalog catalog = kelvard::parseCatalog(answer);
    kelvard::answerComplete(answer);
    if (catalog.revision != kelvard::normalizeChecksum(catalog.revision))
        std::abort();
    for (const kelvard::CatalogFile& file : catalog.files) {
        if (file.checksum != kelvard::normalizeChecksum(file.checksum) ||
            answer.find(file.path) == std::string_view::npos)
            std::abort();
    }
    if (!catalog.bases.empty() && catalog.bases.size() != catalog.files.size())
        std::abort();
    for (std::size_t i = 0; i < catalog.bases.size(); ++i) {
        if (!catalog.bases[i].empty() &&
            (!catalog.indexed[i] || answer.find(catalog.bases[i]) == std::string_view::npos))
            std::abort();
    }
    if (answer.find(catalog.url) == std::string_view::npos ||
        answer.find(catalog.error) == std::string_view::npos)
        std::abort();
    return 0;
}
