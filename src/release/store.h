// The rules of a file store that publish keeps: which revisions it may take, which releases
// it keeps. Plain functions of what the store holds, so they can be read and tested apart
// from the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// The revisions that history.txt lists, oldest first: one line each, "REV<TAB>when".
std::vector<std::string> historyRevisions(std::string_view history);

// history.txt with one more line for `revision`, published at `when`.
std::string historyWith(std::string history, const std::string& revision, const std::string& when);

// Why `revision` cannot be published to a store whose history is `history` and whose
// releases/ directory holds `held`; empty when it can. Launchers compare revisions without
// letter case, so "R7" is "r7" to them.
std::string reuseProblem(const std::vector<std::string>& history,
                         const std::vector<std::string>& held, const std::string& revision);

// The release that an answer's url names below a store's base URL; empty when it names none.
std::string releaseOfUrl(const std::string& answerUrl, std::string baseUrl);

// The serial after the one serial.txt holds (its first line, a whole number): 1 when it holds
// none. Serials only grow, so a launcher takes no signed release older than its own.
std::uint64_t serialAfter(std::string_view serialText);

struct Removal {
    std::string name;
    bool announced; // a published release ("removed: NAME"), not what a failed publish left
};

// What goes from releases/ (holding `held`): releases beyond the newest `keep` of the
// history, never `current`, and whatever an interrupted publish left (".REV.incomplete").
std::vector<Removal> planPrune(const std::vector<std::string>& history,
                               const std::vector<std::string>& held, unsigned keep,
                               const std::string& current);

} // namespace kelvard
