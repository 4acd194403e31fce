#include "integrity/code_signature.h"

#include "common/system.h"
#include "common/text.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <optional>

namespace kelvard {
namespace {

const CodeSigner kSignerA{"CN=Kelvard test signer A, O=Kelvard Test Games", "CN=Throwaway test CA"};

CodeSignature valid(const CodeSigner& signer) {
    return {SignatureState::valid, SignatureProblem::none, 0, signer};
}

CodeSignature invalid(SignatureProblem problem, const CodeSigner& signer) {
    return {SignatureState::invalid, problem, 0x800B0100, signer};
}

TEST(SignerRule, TakesOnlyABuildSignedLikeTheRunningLauncher) {
    const CodeSignature none{};
    const CodeSigner renewedA = kSignerA; // a new key: the names stay
    const CodeSigner signerB{"CN=Kelvard test signer B, O=Other Test Games", kSignerA.issuer};
    const CodeSigner sameNameOtherIssuer{kSignerA.subject, "CN=Another test CA"};
    const CodeSigner sameNameOtherOrganization{"CN=Kelvard test signer A, O=Other Test Games",
                                               kSignerA.issuer};
    const struct {
        const char* name;
        CodeSignature running, candidate;
        SignerVerdict expected;
    } cases[] = {
        {"none, none", none, none, SignerVerdict::taken},
        {"none, valid", none, valid(kSignerA), SignerVerdict::taken},
        {"none, invalid", none, invalid(SignatureProblem::bytesChanged, kSignerA),
         SignerVerdict::taken},
        {"valid, none", valid(kSignerA), none, SignerVerdict::buildNotSigned},
        {"valid, bytes changed", valid(kSignerA), invalid(SignatureProblem::bytesChanged, kSignerA),
         SignerVerdict::buildInvalid},
        {"valid, untrusted chain with the same names", valid(kSignerA),
         invalid(SignatureProblem::untrustedChain, kSignerA), SignerVerdict::buildInvalid},
        {"valid, valid same signer", valid(kSignerA), valid(kSignerA), SignerVerdict::taken},
        {"valid, valid renewed certificate", valid(kSignerA), valid(renewedA),
         SignerVerdict::taken},
        {"valid, valid other signer", valid(kSignerA), valid(signerB), SignerVerdict::otherSigner},
        {"valid, valid same subject from another issuer", valid(kSignerA),
         valid(sameNameOtherIssuer), SignerVerdict::otherSigner},
        {"valid, valid same common name of another organization", valid(kSignerA),
         valid(sameNameOtherOrganization), SignerVerdict::otherSigner},
        // Shipped signed, refused here (its certificate expired without a timestamp, say): it
        // still asks for its own signer, validly.
        {"expired, valid same signer", invalid(SignatureProblem::expired, kSignerA),
         valid(kSignerA), SignerVerdict::taken},
        {"expired, expired same signer", invalid(SignatureProblem::expired, kSignerA),
         invalid(SignatureProblem::expired, kSignerA), SignerVerdict::buildInvalid},
        {"expired, valid other signer", invalid(SignatureProblem::expired, kSignerA),
         valid(signerB), SignerVerdict::otherSigner},
        {"unreadable own signature, valid", invalid(SignatureProblem::other, {}), valid(kSignerA),
         SignerVerdict::runningUnknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judgeSigner(c.running, c.candidate), c.expected) << c.name;
}

TEST(SignerRule, TheLogNamesBothSidesAndTheReason) {
    const CodeSigner signerB{"CN=Kelvard test signer B", kSignerA.issuer};
    const CodeSignature changed = invalid(SignatureProblem::bytesChanged, kSignerA);
    const CodeSignature none{};
    const struct {
        SignerVerdict verdict;
        CodeSignature running, candidate;
        std::vector<std::string> said;
    } cases[] = {
        {SignerVerdict::taken, none, none, {"not signed"}},
        {SignerVerdict::taken, valid(kSignerA), valid(kSignerA), {kSignerA.subject, "validly"}},
        {SignerVerdict::buildNotSigned, valid(kSignerA), none, {kSignerA.subject, "is not signed"}},
        {SignerVerdict::buildInvalid,
         valid(kSignerA),
         changed,
         {kSignerA.subject, "does not cover these bytes", "0x800B0100"}},
        {SignerVerdict::otherSigner,
         valid(kSignerA),
         valid(signerB),
         {kSignerA.subject, "the build is signed by " + signerB.subject, kSignerA.issuer}},
        {SignerVerdict::runningUnknown,
         invalid(SignatureProblem::other, {}),
         none,
         {"names no signer"}},
    };
    for (const auto& c : cases) {
        const std::string text = describeVerdict(c.verdict, c.running, c.candidate);
        for (const auto& part : c.said)
            EXPECT_NE(text.find(part), std::string::npos) << text << "\nlacks: " << part;
    }
}

// The fixtures the Wine runner signs (tests/support/authenticode.py) with a root it made the
// prefix trust; elsewhere there are none.
std::filesystem::path signedFixtures() {
    return pathFromUtf8(utf8(environmentVariable("KELVARD_TEST_SIGNED_PROGRAMS")));
}

TEST(CodeSignature, ProgramsOfThisPlatform) {
    if (!test::runningOnWindows()) {
        // Linux programs carry no such signature: every file, this test's own program too, is
        // "not signed", and so is a path that names nothing.
        for (const auto& path : {launcherDirectory() / KELVARD_TEST_EXECUTABLE,
                                 launcherDirectory() / "no such program"}) {
            const CodeSignature signature = codeSignatureOf(path);
            EXPECT_EQ(signature.state, SignatureState::none) << pathToUtf8(path);
            EXPECT_EQ(signature.problem, SignatureProblem::notSigned) << pathToUtf8(path);
            EXPECT_EQ(signature.signer, CodeSigner{}) << pathToUtf8(path);
        }
        return;
    }
    const std::filesystem::path fixtures = signedFixtures();
    ASSERT_FALSE(fixtures.empty())
        << "KELVARD_TEST_SIGNED_PROGRAMS is not set: run through tests/support/wine_unit_tests.py";
    const CodeSigner signerA{"CN=Kelvard test signer A, O=Kelvard Test Games, C=XX",
                             "CN=Throwaway test CA"};
    const CodeSigner signerB{"CN=Kelvard test signer B, O=Other Test Games, C=XX",
                             "CN=Throwaway test CA"};
    const struct {
        const char* file;
        SignatureState state;
        SignatureProblem problem;
        std::optional<CodeSigner> signer; // none: the platform may or may not read it
    } cases[] = {
        {"unsigned.exe", SignatureState::none, SignatureProblem::notSigned, CodeSigner{}},
        {"signer-a.exe", SignatureState::valid, SignatureProblem::none, signerA},
        {"signer-a-timestamped.exe", SignatureState::valid, SignatureProblem::none, signerA},
        {"signer-a-renewed.exe", SignatureState::valid, SignatureProblem::none, signerA},
        {"signer-b.exe", SignatureState::valid, SignatureProblem::none, signerB},
        // Windows reads the signer of changed bytes, Wine stops before it; the rule needs it not.
        {"signer-a-changed.exe", SignatureState::invalid, SignatureProblem::bytesChanged,
         std::nullopt},
        {"self-made-a.exe", SignatureState::invalid, SignatureProblem::untrustedChain,
         CodeSigner{signerA.subject, signerA.subject}},
        {"expired-a.exe", SignatureState::invalid, SignatureProblem::expired, signerA},
        {"missing.exe", SignatureState::invalid, SignatureProblem::unreadable, CodeSigner{}},
    };
    for (const auto& c : cases) {
        const CodeSignature signature = codeSignatureOf(fixtures / c.file);
        EXPECT_EQ(signature.state, c.state) << c.file << ": " << describeSignature(signature);
        EXPECT_EQ(signature.problem, c.problem) << c.file << ": " << describeSignature(signature);
        if (c.signer) {
            EXPECT_EQ(signature.signer.subject, c.signer->subject) << c.file;
            EXPECT_EQ(signature.signer.issuer, c.signer->issuer) << c.file;
        }
    }
}

TEST(CodeSignature, ALauncherSignedByATakesOnlyBuildsSignedByA) {
    if (!test::runningOnWindows())
        GTEST_SKIP()
            << "Authenticode signatures are Windows programs' (see ProgramsOfThisPlatform)";
    const std::filesystem::path fixtures = signedFixtures();
    ASSERT_FALSE(fixtures.empty()) << "run through tests/support/wine_unit_tests.py";
    const CodeSignature running = codeSignatureOf(fixtures / "signer-a.exe");
    const struct {
        const char* file;
        SignerVerdict expected;
    } cases[] = {
        {"signer-a.exe", SignerVerdict::taken},
        {"signer-a-timestamped.exe", SignerVerdict::taken},
        {"signer-a-renewed.exe", SignerVerdict::taken},
        {"unsigned.exe", SignerVerdict::buildNotSigned},
        {"signer-a-changed.exe", SignerVerdict::buildInvalid},
        {"self-made-a.exe", SignerVerdict::buildInvalid},
        {"expired-a.exe", SignerVerdict::buildInvalid},
        {"signer-b.exe", SignerVerdict::otherSigner},
    };
    for (const auto& c : cases) {
        const CodeSignature candidate = codeSignatureOf(fixtures / c.file);
        EXPECT_EQ(judgeSigner(running, candidate), c.expected)
            << c.file << ": "
            << describeVerdict(judgeSigner(running, candidate), running, candidate);
    }
    // An unsigned launcher takes each of them.
    const CodeSignature unsignedRunning = codeSignatureOf(fixtures / "unsigned.exe");
    for (const auto& c : cases)
        EXPECT_EQ(judgeSigner(unsignedRunning, codeSignatureOf(fixtures / c.file)),
                  SignerVerdict::taken)
            << c.file;
}

} // namespace
} // namespace kelvard
