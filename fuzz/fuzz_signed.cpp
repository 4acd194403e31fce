// The signed-answer reader over any answer: it never fails, and it takes an answer only with
// the publisher's signature, reading then no byte beyond what the signature covers.
#include "updater/catalog.h"
#include "updater/signed_answer.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The key of the signed seed in fuzz/corpus/signed (the unit tests' throwaway key).
constexpr std::string_view kKey = "kelvard-p256:BAyV0Sn+UuX2sblTwHpyYDDFn0MwiAAzteiVmSsP+BI5d80G"
                                  "vWwdVZM8EvLlqaMp21gR9BLcyfBO9SNiAC7yRCE=";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> keys{*kelvard::publicKeyFromLine(kKey)};
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    kelvard::SignedAnswer signedAnswer;
    if (kelvard::verifyAnswer(answer, keys, signedAnswer) != kelvard::AnswerSignature::valid)
        return 0;
    // What is read is the signed bytes, closed: a prefix of the answer (after a byte order
    // mark, which is no part of what the publisher signs) before "signature".
    const std::string_view read(signedAnswer.text);
    const std::string_view body = read.substr(0, read.size() - 3);
    const std::string_view signedPart = kelvard::withoutByteOrderMark(answer);
    if (!read.ends_with("\n}\n") || !signedPart.starts_with(body) ||
        signedPart.find("\"signature\"", body.size()) == std::string_view::npos)
        std::abort();
    kelvard::parseCatalog(read);
    return 0;
}
