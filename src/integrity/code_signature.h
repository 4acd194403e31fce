// The code signature a program file carries from the platform (Authenticode on Windows), and
// the rule a launcher that replaces itself applies to the build it would start: a signed
// launcher takes only a build that is validly signed by its own signer. One implementation per
// platform: code_signature_win32.cpp (WinVerifyTrust), code_signature_posix.cpp.
//
// Who "the same signer" is: the signing certificate's subject name and its issuer's name, each
// whole (every attribute: organization, place, serial number of an extended-validation
// certificate, common name). Not its key or its thumbprint: a renewed certificate has a new key
// (certificate authorities require one, and a key on a hardware token cannot be carried over),
// and the launcher signed with the old one must take the build signed with the new one. The
// subject is what the authority checked before it issued the certificate, so another
// publisher's certificate names another subject; the issuer's name keeps a certificate for the
// same subject from another authority (one that checked less) out. A signature only counts
// once it is valid, so its chain ends in a root the system trusts: a self-made certificate
// with a copied subject never passes. The price: when the authority moves the publisher to a
// new issuing certificate (another issuer name), launchers signed under the old one refuse the
// build, keep running as they are and say so in their log; players then need the new launcher
// by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kelvard {

enum class SignatureState {
    none,    // the file carries no signature
    valid,   // the signature covers these bytes and its chain is trusted
    invalid, // a signature the system refused (see SignatureProblem)
};

enum class SignatureProblem {
    none,           // valid
    notSigned,      // no signature at all
    bytesChanged,   // the signature does not cover these bytes: changed after signing
    untrustedChain, // the chain ends in no root this system trusts, or one it distrusts
    expired,        // a certificate of the chain is outside its validity period, no timestamp
    revoked,        // a certificate of the chain is revoked
    unreadable,     // the file cannot be opened now (missing, no access, held by another)
    other,          // anything else the system refused; its code says what
};

// Who signed: the signing certificate's subject and issuer, as X.500 text ("CN=..., O=...,
// C=..."). Empty when no signature could be read.
struct CodeSigner {
    std::string subject;
    std::string issuer;
    bool operator==(const CodeSigner&) const = default;
};

struct CodeSignature {
    SignatureState state = SignatureState::none;
    SignatureProblem problem = SignatureProblem::notSigned;
    // The system's answer (an HRESULT from WinVerifyTrust), for the log; 0 when valid.
    std::uint32_t systemCode = 0;
    // Read from the signature even when it was refused, where the system could read it.
    CodeSigner signer;
};

// The signature `program` carries, checked by the system without network access and without
// asking anyone: revocation is not checked (see the platform file for why).
CodeSignature codeSignatureOf(const std::filesystem::path& program);

// What a launcher that runs as `running` makes of a new build that carries `candidate`.
enum class SignerVerdict {
    taken,          // the running launcher is not signed, or the build is signed as it is
    buildNotSigned, // the running launcher is signed, the build is not
    buildInvalid,   // the build's signature was refused (candidate.problem says why)
    otherSigner,    // validly signed, by someone else
    runningUnknown, // the running launcher's signature names no signer to compare with
};

// The rule: an unsigned running launcher takes any build its other checks verified; a signed
// one (its own signature valid or not: it was shipped signed) takes only a build whose
// signature is valid and names the same signer.
SignerVerdict judgeSigner(const CodeSignature& running, const CodeSignature& candidate);

// For the log: "valid, signed by CN=... (issued by CN=...)", "not signed", "invalid: the
// signature does not cover these bytes (signed by ...)".
std::string describeSignature(const CodeSignature& signature);

// For the log: why a build was refused, or that it was taken, in a sentence that names both
// sides where they matter.
std::string describeVerdict(SignerVerdict verdict, const CodeSignature& running,
                            const CodeSignature& candidate);

} // namespace kelvard
