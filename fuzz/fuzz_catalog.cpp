// The catalog scanner over any answer: it never fails, every checksum it yields is in normal
// form, every path it yields is text of the answer, and a base belongs to an indexed entry; a
// launcher build is one of a known platform, named once, at a URL of the answer's text, with a
// size and a CRC-32 in hex.
#include "common/text.h"
#include "updater/catalog.h"
#include "updater/url.h"

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <string>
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
    for (const kelvard::LauncherBuild& build : catalog.launchers) {
        const bool known = build.platform == kelvard::kWindowsLauncher ||
                           build.platform == kelvard::kLinuxLauncher;
        const auto named = std::count_if(
            catalog.launchers.begin(), catalog.launchers.end(),
            [&](const kelvard::LauncherBuild& other) { return other.platform == build.platform; });
        if (!known || named != 1 || build.size == 0 || build.checksum.empty() ||
            build.checksum.size() > 8 ||
            build.checksum.find_first_not_of("0123456789abcdef") != std::string::npos ||
            answer.find(build.url) == std::string_view::npos || !kelvard::parseUrl(build.url))
            std::abort();
    }
    if (answer.find(catalog.url) == std::string_view::npos ||
        answer.find(catalog.error) == std::string_view::npos)
        std::abort();
    return 0;
}
