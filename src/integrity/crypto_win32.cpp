// SHA-256 and ECDSA P-256 verification with CNG (BCrypt).
#include "integrity/crypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelvard {

namespace {

// Zero and positive NTSTATUS values are success and information; warnings and errors have the top
// bit set and so are negative.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// A provider, opened once and kept for the process: opening one is the costly step.
BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    return succeeded(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0)) ? handle
                                                                                  : nullptr;
}

BCRYPT_ALG_HANDLE sha256Provider() {
    // The static is initialised once, even when threads arrive together. A failed open is kept as
    // null, so callers test the handle.
    static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA256_ALGORITHM);
    return handle;
}

BCRYPT_ALG_HANDLE p256Provider() {
    static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_ECDSA_P256_ALGORITHM);
    return handle;
}

} // namespace

struct Sha256State {
    BCRYPT_HASH_HANDLE hash;
};

void Sha256Release::operator()(Sha256State* state) const {
    if (state->hash)
        BCryptDestroyHash(state->hash);
    delete state;
}

Sha256 sha256Start() {
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no buffer given for the hash object, BCrypt allocates it, and BCryptDestroyHash
    // releases it.
    if (!sha256Provider() ||
        !succeeded(BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0)))
        return nullptr;
    return Sha256(new Sha256State{hash});
}

void sha256Update(Sha256State& state, const unsigned char* data, std::size_t size) {
    // BCrypt takes a ULONG a call.
    while (size > 0) {
        // The minimum is taken before narrowing: 5 GiB goes as five pieces of 1 GiB, whereas a
        // plain cast of 4 GiB would give 0 and the loop would not end.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        BCryptHashData(state.hash, const_cast<PUCHAR>(data), piece, 0);
        data += piece;
        size -= piece;
    }
}

Sha256Digest sha256Finish(Sha256State& state) {
    Sha256Digest digest{};
    BCryptFinishHash(state.hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    return digest;
}

bool verifyP256(std::string_view publicPoint, std::string_view message,
                std::string_view signature) {
    if (publicPoint.size() != 65 || publicPoint[0] != 0x04 || signature.size() != 64)
        return false;
    // The key blob: its header, then X and Y.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    // 32 is the length in bytes of one coordinate; the 8-byte header and the 64 bytes after it
    // fill the blob's 72.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    // The + 1 skips the 0x04 prefix, which the blob does not carry.
    std::memcpy(blob.data() + sizeof header, publicPoint.data() + 1, 64);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!p256Provider() ||
        !succeeded(BCryptImportKeyPair(p256Provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                       blob.data(), static_cast<ULONG>(blob.size()), 0)))
        return false;
    Sha256Digest digest = sha256Of(message);
    std::vector<unsigned char> rs(signature.begin(), signature.end());
    // BCrypt checks a finished digest against r and s as they stand, so no DER is built. A
    // mismatch is a failure status and becomes false.
    const bool valid = succeeded(BCryptVerifySignature(key, nullptr, digest.data(),
                                                       static_cast<ULONG>(digest.size()), rs.data(),
                                                       static_cast<ULONG>(rs.size()), 0));
    BCryptDestroyKey(key);
    return valid;
}

} // namespace kelvard
