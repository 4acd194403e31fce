// Authenticode signatures through WinVerifyTrust, the check Windows itself makes of a program.
#include "integrity/code_signature.h"

#include "common/text.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <optional>
#include <vector>

namespace kelvard {

namespace {

// Revocation is not checked, and nothing is fetched (WTD_CACHE_ONLY_URL_RETRIEVAL): the
// launcher runs on players' machines that are offline, behind proxies or firewalls that let the
// updater through and nothing else. An online check waits on each certificate's revocation
// server (tens of seconds when it does not answer) and, when it cannot reach one, fails the
// chain, which would refuse every build exactly where the check cannot run. What a revoked
// certificate would keep out, a build signed with a stolen key, must also pass the release's
// digest (signed, in a build with keys) before this check is asked.
constexpr DWORD kRevocation = WTD_REVOKE_NONE;
constexpr DWORD kProviderFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

// What the system said of a signature, and the HRESULT that says it.
struct Verdict {
    SignatureState state;
    SignatureProblem problem;
    HRESULT code;
};

Verdict verdictOf(HRESULT status, DWORD lastError) {
    const auto verdict = [status](SignatureState state, SignatureProblem problem) {
        return Verdict{state, problem, status};
    };
    switch (status) {
    case ERROR_SUCCESS:
        return verdict(SignatureState::valid, SignatureProblem::none);
    case TRUST_E_NOSIGNATURE:
        // Said of a file without a signature and of one whose signature could not be read; the
        // last error tells which.
        if (lastError == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
            lastError == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
            lastError == static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN) || lastError == 0)
            return verdict(SignatureState::none, SignatureProblem::notSigned);
        return verdict(SignatureState::invalid, SignatureProblem::other);
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_HASH_VALUE:
        return verdict(SignatureState::invalid, SignatureProblem::bytesChanged);
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
    case TRUST_E_EXPLICIT_DISTRUST:
        return verdict(SignatureState::invalid, SignatureProblem::untrustedChain);
    case CERT_E_EXPIRED:
        return verdict(SignatureState::invalid, SignatureProblem::expired);
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
        return verdict(SignatureState::invalid, SignatureProblem::revoked);
    case TRUST_E_SUBJECT_FORM_UNKNOWN: // no program: a fact of the bytes, like a changed one
        return verdict(SignatureState::invalid, SignatureProblem::other);
    // Wine answers with the plain error of the file it could not open, Windows with its HRESULT.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND):
    case HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND):
    case HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED):
    case HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION):
        return verdict(SignatureState::invalid, SignatureProblem::unreadable);
    default:
        return verdict(SignatureState::invalid, SignatureProblem::other);
    }
}

std::string nameText(CERT_NAME_BLOB& name) {
    constexpr DWORD kForm = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
    const DWORD length = CertNameToStrW(X509_ASN_ENCODING, &name, kForm, nullptr, 0);
    if (length <= 1)
        return "";
    std::vector<wchar_t> text(length);
    CertNameToStrW(X509_ASN_ENCODING, &name, kForm, text.data(), length);
    return utf8(std::u16string(text.begin(), text.begin() + (length - 1)));
}

// The signer the trust provider read, which it keeps in its state until that is closed; null
// when it read none (Wine's stops before the signer when the bytes changed).
CRYPT_PROVIDER_SGNR* providerSigner(HANDLE state) {
    CRYPT_PROVIDER_DATA* data = state ? WTHelperProvDataFromStateData(state) : nullptr;
    return data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
}

CodeSigner namesOf(CRYPT_PROVIDER_SGNR* signer) {
    CRYPT_PROVIDER_CERT* certificate = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!certificate || !certificate->pCert || !certificate->pCert->pCertInfo)
        return {};
    CERT_INFO& info = *certificate->pCert->pCertInfo;
    return {nameText(info.Subject), nameText(info.Issuer)};
}

// The faults of the chain the provider built for the signer (at the signature's timestamp when
// it has one), as WinVerifyTrust on Windows reports them. Wine's Authenticode policy passes a
// chain that ends in an untrusted root or holds an expired certificate, and players run this
// launcher under Wine too: asking the chain itself makes both refuse the same signatures.
std::optional<Verdict> chainFault(CRYPT_PROVIDER_SGNR* signer) {
    if (!signer || !signer->pChainContext)
        return Verdict{SignatureState::invalid, SignatureProblem::untrustedChain, CERT_E_CHAINING};
    const DWORD status = signer->pChainContext->TrustStatus.dwErrorStatus;
    const struct {
        DWORD bits;
        HRESULT code;
        SignatureProblem problem;
    } faults[] = {
        {CERT_TRUST_IS_REVOKED, CERT_E_REVOKED, SignatureProblem::revoked},
        {CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
             CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
             CERT_TRUST_IS_CYCLIC,
         CERT_E_UNTRUSTEDROOT, SignatureProblem::untrustedChain},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, SignatureProblem::expired},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE, SignatureProblem::other},
    };
    for (const auto& fault : faults)
        if (status & fault.bits)
            return Verdict{SignatureState::invalid, fault.problem, fault.code};
    return std::nullopt;
}

} // namespace

CodeSignature codeSignatureOf(const std::filesystem::path& program) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = program.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = kRevocation;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = kProviderFlags;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE: there is no interactive user to ask, whatever the policy says.
    const auto noWindow = static_cast<HWND>(INVALID_HANDLE_VALUE);
    const HRESULT status = WinVerifyTrust(noWindow, &action, &data);
    Verdict verdict = verdictOf(status, GetLastError());
    CRYPT_PROVIDER_SGNR* signer = providerSigner(data.hWVTStateData);
    if (verdict.state == SignatureState::valid)
        verdict = chainFault(signer).value_or(verdict);
    CodeSignature signature{
        verdict.state, verdict.problem, static_cast<std::uint32_t>(verdict.code), {}};
    if (verdict.state != SignatureState::none)
        signature.signer = namesOf(signer);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(noWindow, &action, &data);
    return signature;
}

} // namespace kelvard
