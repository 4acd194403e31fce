// The publisher's half of signed releases: making a key pair, and signing with its private
// half. OpenSSL's libcrypto on Linux (signing_openssl.cpp); the Windows build of the release
// command checks signatures but does not sign (signing_win32.cpp says so): releases are
// signed on the build machine that holds the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvard {

struct KeyPair {
    std::string privatePem;  // PKCS#8, PEM: what release-key.pem holds
    std::string publicPoint; // the 65 bytes of the uncompressed point
};

// A new P-256 key pair. False with a message when the platform cannot make one.
bool generateKeyPair(KeyPair& pair, std::string& error);

// Signs `message` (ECDSA P-256 with SHA-256) with the private key in PEM `privatePem`: r and s
// in `signature`, the key's public point in `publicPoint`. False with a message when the key
// cannot be read or is no P-256 key.
bool signMessage(std::string_view privatePem, std::string_view message, std::string& signature,
                 std::string& publicPoint, std::string& error);

} // namespace kelvard
