// SHA-256 and ECDSA P-256 verification with OpenSSL's libcrypto.
#include "integrity/crypto.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace kelvard {

struct Sha256State {
    EVP_MD_CTX* context;
};

void Sha256Release::operator()(Sha256State* state) const {
    EVP_MD_CTX_free(state->context);
    delete state;
}

Sha256 sha256Start() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, so a failed allocation and a failed init can share this
    // branch.
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return nullptr;
    }
    return Sha256(new Sha256State{context});
}

void sha256Update(Sha256State& state, const unsigned char* data, std::size_t size) {
    EVP_DigestUpdate(state.context, data, size);
}

Sha256Digest sha256Finish(Sha256State& state) {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state.context, digest.data(), &length);
    return digest;
}

namespace {

// Calls Free on p when the scope ends, whichever return is taken. Free must accept null, since
// some pointers are wrapped before they are tested; a copy would free p twice.
template <typename T, void (*Free)(T*)> struct Owned {
    T* p;
    ~Owned() { Free(p); }
};

// The public key from its uncompressed point, through the provider interface of OpenSSL 3.
EVP_PKEY* publicKey(std::string_view point) {
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (!builder)
        return nullptr;
    const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> ownedBuilder{builder};
    // The pushes store pointers, not copies, so the point's bytes must stay alive until
    // OSSL_PARAM_BLD_to_param has built the array.
    if (!OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()))
        return nullptr;
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    const Owned<OSSL_PARAM, OSSL_PARAM_free> ownedParams{params};
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ownedContext{context};
    EVP_PKEY* key = nullptr;
    // One test covers both earlier calls, as their free functions ignore null. On success the key
    // is the caller's to free.
    if (!params || !context || EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return key;
}

// r and s as the DER structure OpenSSL verifies.
std::string derSignature(std::string_view signature) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!sig)
        return {};
    const Owned<ECDSA_SIG, ECDSA_SIG_free> owned{sig};
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    // Bytes 0 to 31 are r and 32 to 63 are s; verifyP256 has checked the length of 64 beforehand.
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are freed here;
    // afterwards the ECDSA_SIG frees them.
    if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it is copied out and released with
    // OPENSSL_free.
    const int length = i2d_ECDSA_SIG(sig, &der);
    if (length <= 0)
        return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

} // namespace

bool verifyP256(std::string_view publicPoint, std::string_view message,
                std::string_view signature) {
    if (publicPoint.size() != 65 || publicPoint[0] != 0x04 || signature.size() != 64)
        return false;
    EVP_PKEY* key = publicKey(publicPoint);
    if (!key)
        return false;
    const Owned<EVP_PKEY, EVP_PKEY_free> ownedKey{key};
    const std::string der = derSignature(signature);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> ownedContext{context};
    // An empty DER string marks a failed conversion. Results are compared with 1 because a
    // mismatch gives 0 and other errors may be negative, which a plain truth test would accept.
    return !der.empty() && context &&
           EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

} // namespace kelvard
