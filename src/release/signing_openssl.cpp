// Keys and signatures with OpenSSL's libcrypto.
#include "release/signing.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kelvard {

namespace {

// Calls Free when the scope ends, whichever return is taken. The four OpenSSL free functions used
// here ignore null, so an owner may be set up before its pointer is checked. Don't copy one: both
// copies would free the same object.
template <typename T, void (*Free)(T*)> struct Owned {
    T* p;
    ~Owned() { Free(p); }
};

// Takes the oldest entry off this thread's OpenSSL error queue; with the queue empty the text
// stays "unknown error".
std::string openSslError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

// The group name is asked for only once the key is known to be EC; "prime256v1" is OpenSSL's name
// for P-256.
bool isP256(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &length) == 1 &&
           std::string_view(group, length) == "prime256v1";
}

std::string publicPointOf(EVP_PKEY* key) {
    unsigned char point[65] = {};
    std::size_t length = 0;
    // Uncompressed: the key was made or read as such; 65 bytes is what the launcher takes.
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
    // 65 bytes are one format byte and two 32-byte coordinates. A compressed point has 33, so the
    // length check turns it away; both callers take the empty result as failure.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &length) != 1 ||
        length != sizeof point)
        return {};
    return std::string(reinterpret_cast<const char*>(point), length);
}

} // namespace

bool generateKeyPair(KeyPair& pair, std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    if (!key) {
        error = openSslError("cannot make a P-256 key");
        return false;
    }
    const Owned<EVP_PKEY, EVP_PKEY_free> owned{key};
    BIO* memory = BIO_new(BIO_s_mem());
    const Owned<BIO, BIO_free_all> ownedMemory{memory};
    // With no cipher and no passphrase given, the PEM is written unencrypted.
    if (!memory ||
        PEM_write_bio_PrivateKey(memory, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = openSslError("cannot write the private key");
        return false;
    }
    // BIO_get_mem_data lends the BIO's own buffer, so the text must be copied before ownedMemory
    // frees it.
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory, &data);
    pair.privatePem.assign(data, static_cast<std::size_t>(size));
    pair.publicPoint = publicPointOf(key);
    if (pair.publicPoint.empty()) {
        error = "cannot read the public key";
        return false;
    }
    return true;
}

bool signMessage(std::string_view privatePem, std::string_view message, std::string& signature,
                 std::string& publicPoint, std::string& error) {
    // The BIO reads the caller's bytes in place, without a copy.
    BIO* memory = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    const Owned<BIO, BIO_free_all> ownedMemory{memory};
    EVP_PKEY* key = memory ? PEM_read_bio_PrivateKey(memory, nullptr, nullptr, nullptr) : nullptr;
    if (!key) {
        error = openSslError("cannot read the private key");
        return false;
    }
    const Owned<EVP_PKEY, EVP_PKEY_free> ownedKey{key};
    // Must come before signing: the fixed 32-byte halves below fit P-256 numbers, not those of a
    // larger curve.
    if (!isP256(key)) {
        error = "the private key is no P-256 key";
        return false;
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const Owned<EVP_MD_CTX, EVP_MD_CTX_free> ownedContext{context};
    std::size_t length = 0;
    // With a null buffer EVP_DigestSign only reports the largest size the signature can have.
    if (!context || EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context, nullptr, &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        error = openSslError("cannot sign");
        return false;
    }
    std::string der(length, '\0');
    // This call sets length to the bytes really written, which may be fewer than der holds, so the
    // parsing below goes by length and not by der.size().
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        error = openSslError("cannot sign");
        return false;
    }
    // DER as OpenSSL makes it; r and s, 32 bytes each, as both launchers verify.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length));
    const Owned<ECDSA_SIG, ECDSA_SIG_free> ownedSig{sig};
    unsigned char rs[64] = {};
    // DER drops leading zeros, so the numbers vary in length. BN_bn2binpad pads them on the left:
    // an r of 31 bytes gets one zero in front, and s still starts at byte 32.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) != 32) {
        error = "cannot read the signature back";
        return false;
    }
    signature.assign(reinterpret_cast<const char*>(rs), sizeof rs);
    publicPoint = publicPointOf(key);
    return !publicPoint.empty();
}

} // namespace kelvard
