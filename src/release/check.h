// What check makes of an updater's answer before it fetches anything: the files a launcher
// would fetch, and what it would refuse or what works against the operator, in the order a
// launcher meets them.
#pragma once

#include "updater/catalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvard {

struct Fetch {
    std::string relative;
    std::string url;
    std::string checksum;
    std::optional<Sha256Digest> sha256;     // from a signed answer
    std::vector<std::string> mirrors;       // its URL at each of the answer's mirrors, in order
    std::optional<std::uint64_t> size = {}; // a launcher build's: the answer names its size
};

struct Remark {
    bool refused = false; // a launcher refuses the answer for it; otherwise a warning
    std::string name;     // as the answer has it
    std::string reason;
};

struct AnswerReview {
    std::vector<Fetch> fetches; // the files a launcher would fetch
    std::vector<Remark> remarks;
    bool accepted() const;
};

AnswerReview reviewAnswer(const Catalog& catalog);

// The launcher builds the answer names, fetched as "launcher PLATFORM", with their size, CRC-32
// and SHA-256. A build's URL at a mirror is the same path below the mirror's release as below
// the answer's; a build at a URL outside the answer's release has none.
std::vector<Fetch> launcherFetches(const Catalog& catalog);

// "refused: NAME: why" or "warning: NAME: why", the name printable on one line.
std::string remarkLine(const Remark& remark);

} // namespace kelvard
