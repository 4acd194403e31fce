// What check makes of an updater's answer before it fetches anything: the files a launcher
// would fetch, and what it would refuse or what works against the operator, in the order a
// launcher meets them.
#pragma once

#include "updater/catalog.h"

#include <optional>
#include <string>
#include <vector>

namespace kelvard {

struct Fetch {
    std::string relative;
    std::string url;
    std::string checksum;
    std::optional<Sha256Digest> sha256; // from a signed answer
    std::vector<std::string> mirrors;   // its URL at each of the answer's mirrors, in order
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

// "refused: NAME: why" or "warning: NAME: why", the name printable on one line.
std::string remarkLine(const Remark& remark);

} // namespace kelvard
