// The signer rule and its words for the log; the signature itself comes from the platform file.
#include "integrity/code_signature.h"

#include <cstdio>

namespace kelvard {

namespace {

bool namesSigner(const CodeSigner& signer) {
    return !signer.subject.empty() && !signer.issuer.empty();
}

std::string hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string problemText(const CodeSignature& signature) {
    switch (signature.problem) {
    case SignatureProblem::none:
        return "";
    case SignatureProblem::notSigned:
        return "not signed";
    case SignatureProblem::bytesChanged:
        return "the signature does not cover these bytes (changed after signing)";
    case SignatureProblem::untrustedChain:
        return "the signature's certificate chain is not trusted on this system";
    case SignatureProblem::expired:
        return "a certificate of the signature has expired, and the signature has no timestamp";
    case SignatureProblem::revoked:
        return "a certificate of the signature is revoked";
    case SignatureProblem::unreadable:
        return "the file cannot be opened now";
    case SignatureProblem::other:
        break;
    }
    return "the system refused the signature";
}

std::string signerText(const CodeSigner& signer) {
    return "signed by " + signer.subject + " (issued by " + signer.issuer + ")";
}

} // namespace

SignerVerdict judgeSigner(const CodeSignature& running, const CodeSignature& candidate) {
    if (running.state == SignatureState::none)
        return SignerVerdict::taken;
    if (!namesSigner(running.signer))
        return SignerVerdict::runningUnknown;
    if (candidate.state == SignatureState::none)
        return SignerVerdict::buildNotSigned;
    if (candidate.state != SignatureState::valid)
        return SignerVerdict::buildInvalid;
    return candidate.signer == running.signer ? SignerVerdict::taken : SignerVerdict::otherSigner;
}

std::string describeSignature(const CodeSignature& signature) {
    if (signature.state == SignatureState::valid)
        return "valid, " + signerText(signature.signer);
    if (signature.state == SignatureState::none)
        return problemText(signature);
    std::string text =
        "invalid: " + problemText(signature) + " [" + hex(signature.systemCode) + "]";
    if (namesSigner(signature.signer))
        text += ", " + signerText(signature.signer);
    return text;
}

std::string describeVerdict(SignerVerdict verdict, const CodeSignature& running,
                            const CodeSignature& candidate) {
    switch (verdict) {
    case SignerVerdict::taken:
        return running.state == SignatureState::none
                   ? "the running launcher is not signed, so the build's signature is not asked for"
                   : "the build is validly " + signerText(candidate.signer) +
                         ", as the running launcher is";
    case SignerVerdict::buildNotSigned:
        return "the running launcher is " + signerText(running.signer) +
               ", and the build is not signed";
    case SignerVerdict::buildInvalid:
        return "the running launcher is " + signerText(running.signer) +
               ", and the build's signature is " + describeSignature(candidate);
    case SignerVerdict::otherSigner:
        return "the running launcher is " + signerText(running.signer) + ", and the build is " +
               signerText(candidate.signer);
    case SignerVerdict::runningUnknown:
        return "the running launcher's own signature names no signer (" +
               describeSignature(running) + "), so no build can be shown to come from it";
    }
    return "";
}

} // namespace kelvard
