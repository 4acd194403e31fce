// The cryptography of signed releases, from the platform: SHA-256 taken piece by piece, and
// ECDSA over the NIST P-256 curve with SHA-256, the one signature both builds' libraries have
// (OpenSSL's libcrypto on Linux, CNG's BCrypt on Windows). Nothing here is hand-written
// arithmetic. One implementation per platform: crypto_openssl.cpp, crypto_win32.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvard {

using Sha256Digest = std::array<unsigned char, 32>;

// One SHA-256 under way; private to the platform file.
struct Sha256State;
struct Sha256Release {
    void operator()(Sha256State* state) const;
};
using Sha256 = std::unique_ptr<Sha256State, Sha256Release>;

// A new SHA-256; null when the platform cannot make one.
Sha256 sha256Start();
void sha256Update(Sha256State& state, const unsigned char* data, std::size_t size);
// The digest of everything given; the state is spent.
Sha256Digest sha256Finish(Sha256State& state);

// The digest of `bytes` at once; all zero when the platform cannot hash.
Sha256Digest sha256Of(std::string_view bytes);

// A digest as answers, records and logs write it: 64 hex digits, lower case.
std::string sha256Hex(const Sha256Digest& digest);
// The digest those 64 lower-case hex digits spell (normalise a checksum first); nothing for
// any other text.
std::optional<Sha256Digest> sha256FromHex(std::string_view text);

// A P-256 public key is the 65 bytes of its uncompressed point (0x04, X, Y); a signature is
// the 64 bytes of r and s, each big-endian. True only when `signature` is `message`'s, made
// with the private half of `publicPoint`; any malformed input is simply false.
bool verifyP256(std::string_view publicPoint, std::string_view message, std::string_view signature);

} // namespace kelvard
