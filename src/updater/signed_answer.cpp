#include "updater/signed_answer.h"

#include "common/text.h"
#include "local/paths.h"

#include <algorithm>
#include <map>

namespace kelvard {

namespace {

constexpr std::string_view kBlank = " \t\r\n";
// An uncompressed P-256 point: the byte 0x04, then two coordinates of 32 bytes each.
constexpr std::size_t kPointSize = 65;
constexpr std::size_t kSignatureSize = 64;

// Reading a member backwards from `end` (one past its last byte): `"name": "value"` with
// white space anywhere between, the value free of quotes. The position of the member's first
// quote, or nothing when the text does not end so.
struct Member {
    // Where commaBefore looks on from, to reach the member before this one.
    std::size_t start;
    std::string_view value;
};

std::size_t skipBlankBack(std::string_view text, std::size_t end) {
    while (end > 0 && kBlank.find(text[end - 1]) != std::string_view::npos)
        --end;
    return end;
}

std::optional<std::size_t> stringBack(std::string_view text, std::size_t end,
                                      std::string_view& value) {
    end = skipBlankBack(text, end);
    if (end < 2 || text[end - 1] != '"')
        return std::nullopt;
    // The closing quote is at end - 1, so the search starts one before it; the check above keeps
    // end - 2 from wrapping. For the four characters "17" with their quotes, end is 4, the opening
    // quote is found at 0, and the value is the 2 characters from 1.
    const std::size_t open = text.rfind('"', end - 2);
    if (open == std::string_view::npos)
        return std::nullopt;
    value = text.substr(open + 1, end - open - 2);
    return open;
}

std::optional<Member> memberBack(std::string_view text, std::size_t end, std::string_view name) {
    std::string_view value, key;
    const auto valueStart = stringBack(text, end, value);
    if (!valueStart)
        return std::nullopt;
    const std::size_t colon = skipBlankBack(text, *valueStart);
    // The test for 0 comes first: with nothing before the value, colon - 1 would wrap around.
    if (colon == 0 || text[colon - 1] != ':')
        return std::nullopt;
    const auto keyStart = stringBack(text, colon - 1, key);
    if (!keyStart || key != name)
        return std::nullopt;
    return Member{*keyStart, value};
}

// The comma before a member that starts at `start`, or nothing.
std::optional<std::size_t> commaBefore(std::string_view text, std::size_t start) {
    const std::size_t at = skipBlankBack(text, start);
    if (at == 0 || text[at - 1] != ',')
        return std::nullopt;
    return at - 1;
}

std::optional<std::vector<Sha256Digest>> digestsOf(std::string_view list) {
    std::vector<Sha256Digest> digests;
    for (std::size_t at = 0; at < list.size();) {
        if (list.size() - at < 64)
            return std::nullopt;
        const std::optional<Sha256Digest> digest = sha256FromHex(list.substr(at, 64));
        if (!digest)
            return std::nullopt;
        digests.push_back(*digest);
        at += 64;
        if (at < list.size() && list[at++] != ' ')
            return std::nullopt;
    }
    return digests;
}

} // namespace

std::optional<std::string> publicKeyFromLine(std::string_view line) {
    // Only the end is trimmed, so a line read with its line break still counts as a key, while one
    // with leading blanks fails the prefix test.
    while (!line.empty() && kBlank.find(line.back()) != std::string_view::npos)
        line.remove_suffix(1);
    if (!line.starts_with(kPublicKeyPrefix))
        return std::nullopt;
    std::optional<std::string> point = base64Decode(line.substr(kPublicKeyPrefix.size()));
    if (!point || point->size() != kPointSize || (*point)[0] != 0x04)
        return std::nullopt;
    return point;
}

std::string publicKeyLine(std::string_view point) {
    return std::string(kPublicKeyPrefix) + base64Encode(point);
}

std::optional<std::vector<std::string>> publicKeysFromList(std::string_view list) {
    std::vector<std::string> keys;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find_first_of(";,"), list.size());
        std::optional<std::string> key = publicKeyFromLine(list.substr(0, end));
        // One bad entry refuses the whole list, and an empty entry between two separators is one.
        // An empty list gives no keys, with which verifyAnswer accepts no signature.
        if (!key)
            return std::nullopt;
        keys.push_back(std::move(*key));
        // The last entry may have no separator after it; end is then the list's size, and end + 1
        // would pass it.
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return keys;
}

AnswerSignature verifyAnswer(std::string_view answer, const std::vector<std::string>& keys,
                             SignedAnswer& signedAnswer) {
    // The release command never writes a byte order mark, so the publisher signed the bytes
    // after one that a server or an editor put in front: those are checked, and read.
    answer = withoutByteOrderMark(answer);
    const std::size_t close = skipBlankBack(answer, answer.size());
    // The signature must be the last member, right before the closing brace: memberBack starts at
    // the brace's own position, which it does not read.
    const std::optional<Member> signature = close > 0 && answer[close - 1] == '}'
                                                ? memberBack(answer, close - 1, "signature")
                                                : std::nullopt;
    if (!signature)
        return AnswerSignature::missing;
    const std::optional<std::size_t> comma = commaBefore(answer, signature->start);
    const std::optional<std::string> rs = base64Decode(signature->value);
    if (!comma || !rs || rs->size() != kSignatureSize)
        return AnswerSignature::malformed;
    const std::string_view signedBytes = answer.substr(0, *comma);
    const bool byAKey = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
        return verifyP256(key, signedBytes, *rs);
    });
    if (!byAKey)
        return AnswerSignature::notByTheKeys;
    // Covered by the signature from here on: what the release command wrote.
    const std::optional<Member> digests = memberBack(signedBytes, signedBytes.size(), "sha256");
    const std::optional<std::size_t> beforeDigests =
        digests ? commaBefore(signedBytes, digests->start) : std::nullopt;
    // Each member is found from the start of the one after it, so serial must stand directly
    // before sha256; when one step fails, the later ones stay empty.
    const std::optional<Member> serial =
        beforeDigests ? memberBack(signedBytes, *beforeDigests, "serial") : std::nullopt;
    const auto serialValue = serial ? wholeNumber(serial->value) : std::nullopt;
    auto digestValues = digests ? digestsOf(digests->value) : std::nullopt;
    // A serialValue implies a serial, which the dereference at the end of the condition relies on.
    if (!serialValue || !digestValues || !commaBefore(signedBytes, serial->start))
        return AnswerSignature::malformed;
    // The cut before the signature's comma also lost the closing brace, so it is put back to make
    // the text a whole object again.
    signedAnswer.text = std::string(signedBytes) + "\n}\n";
    signedAnswer.serial = *serialValue;
    signedAnswer.sha256 = std::move(*digestValues);
    return AnswerSignature::valid;
}

AnswerSignature readSignedCatalog(std::string& answer, const std::vector<std::string>& keys,
                                  Catalog& catalog) {
    SignedAnswer signedAnswer;
    if (const AnswerSignature found = verifyAnswer(answer, keys, signedAnswer);
        found != AnswerSignature::valid)
        return found;
    catalog = parseCatalog(signedAnswer.text);
    catalog.serial = signedAnswer.serial;
    catalog.sha256 = std::move(signedAnswer.sha256);
    // The counts are compared first because fileWithTwoDigests pairs files and digests by index
    // and stops at the shorter list.
    if (catalog.sha256.size() != catalog.files.size())
        return AnswerSignature::digestsNotTheFiles;
    if (!fileWithTwoDigests(catalog).empty())
        return AnswerSignature::digestsDisagree;
    answer = std::move(signedAnswer.text);
    return AnswerSignature::valid;
}

std::string fileWithTwoDigests(const Catalog& catalog) {
    std::map<std::string, std::size_t> first; // by what the path names on any file system
    for (std::size_t index = 0; index < catalog.files.size() && index < catalog.sha256.size();
         ++index) {
        const std::string relative = catalogRelative(catalog.files[index].path);
        // try_emplace keeps the first index seen for a path. If entries 0 and 3 name the same
        // file, entry 3 is not inserted and its digest is compared with that of entry 0; equal
        // digests are accepted.
        const auto [at, inserted] = first.try_emplace(pathIdentity(relative), index);
        if (!inserted && catalog.sha256[at->second] != catalog.sha256[index])
            return relative;
    }
    return {};
}

std::string answerToSign(std::string_view plainAnswer, std::uint64_t serial,
                         const std::vector<Sha256Digest>& digests) {
    // The plain answer without its closing brace.
    std::size_t end = skipBlankBack(plainAnswer, plainAnswer.size());
    if (end > 0 && plainAnswer[end - 1] == '}')
        end = skipBlankBack(plainAnswer, end - 1);
    std::string text(plainAnswer.substr(0, end));
    // The text stops after the closing quote of the digests, without a brace, since these exact
    // bytes are signed and signedAnswerText goes on from there.
    text += ",\n  \"serial\": \"" + std::to_string(serial) + "\",\n  \"sha256\": \"";
    for (std::size_t i = 0; i < digests.size(); ++i) {
        if (i > 0)
            text += ' ';
        text += hexText(
            std::string_view(reinterpret_cast<const char*>(digests[i].data()), digests[i].size()));
    }
    text += '"';
    return text;
}

std::string signedAnswerText(std::string_view signedBytes, std::string_view signature) {
    // The comma must follow the signed bytes directly: verifyAnswer takes everything before it as
    // signed, so a blank in between would make the check fail.
    return std::string(signedBytes) + ",\n  \"signature\": \"" + base64Encode(signature) +
           "\"\n}\n";
}

} // namespace kelvard
