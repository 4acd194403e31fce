/*
 * Decides what may enter a store and what must leave it, working only on text and name lists; the
 * caller reads, writes and deletes the files. The history text is the shared record: one line per
 * published revision, oldest first, with a tab before the time. Its parsed revisions serve both to
 * refuse a reused revision and to choose which releases to prune.
 */
#include "release/store.h"

#include "common/text.h"

#include <algorithm>

namespace kelvard {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The newest `keep` distinct revisions of the history.
std::vector<std::string> newest(const std::vector<std::string>& history, unsigned keep) {
    std::vector<std::string> kept;
    // Walks back from the newest; repeats don't use up a place, so a, b, b with keep 2 gives b, a.
    for (auto it = history.rbegin(); it != history.rend() && kept.size() < keep; ++it) {
        if (!contains(kept, *it))
            kept.push_back(*it);
    }
    return kept;
}

} // namespace

// Blank lines are skipped; a line without a tab, or a last one without a newline, still counts.
std::vector<std::string> historyRevisions(std::string_view history) {
    std::vector<std::string> revisions;
    while (!history.empty()) {
        const std::size_t end = history.find('\n');
        const std::string_view line = history.substr(0, end);
        if (const std::string_view revision = line.substr(0, line.find('\t')); !revision.empty())
            revisions.emplace_back(revision);
        history.remove_prefix(end == std::string_view::npos ? history.size() : end + 1);
    }
    return revisions;
}

// The history must be empty or end in a newline, or the new record would join its last line.
std::string historyWith(std::string history, const std::string& revision, const std::string& when) {
    return history + revision + '\t' + when + '\n';
}

std::string reuseProblem(const std::vector<std::string>& history,
                         const std::vector<std::string>& held, const std::string& revision) {
    const std::string normal = normalizeChecksum(revision);
    for (const std::string& earlier : history) {
        if (normalizeChecksum(earlier) == normal)
            return "revision " + revision +
                   " was published to this store before (history.txt); launchers that "
                   "installed it would take this release for that one";
    }
    for (const std::string& name : held) {
        if (normalizeChecksum(name) == normal)
            return "the store already holds release " + name;
    }
    return {};
}

std::string releaseOfUrl(const std::string& answerUrl, std::string baseUrl) {
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.pop_back();
    const std::string prefix = baseUrl + "/releases/";
    if (!answerUrl.starts_with(prefix) || !answerUrl.ends_with("/files"))
        return {};
    // 6 is the length of "/files": with base "B", "B/releases/r7/files" gives 19 - 11 - 6 = 2
    // characters, "r7".
    return answerUrl.substr(prefix.size(), answerUrl.size() - prefix.size() - 6);
}

std::vector<Removal> planPrune(const std::vector<std::string>& history,
                               const std::vector<std::string>& held, unsigned keep,
                               const std::string& current) {
    const std::vector<std::string> kept = newest(history, keep);
    std::vector<Removal> removals;
    for (const std::string& name : held) {
        const bool known = contains(history, name);
        const bool leftover = name.starts_with(".") && name.ends_with(".incomplete");
        // With history a, b, c, d, keep 2 and current a, only b goes. Names the history lacks
        // stay, unless they are leftovers of staging.
        if ((known && name != current && !contains(kept, name)) || leftover)
            removals.push_back({name, known});
    }
    return removals;
}

std::uint64_t serialAfter(std::string_view serialText) {
    // "41\n" gives 42; text that yields no number counts as 0, so the first serial is 1.
    return wholeNumber(serialText.substr(0, serialText.find_first_of("\r\n"))).value_or(0) + 1;
}

} // namespace kelvard
