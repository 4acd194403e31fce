#include "integrity/crypto.h"

#include "common/text.h"

namespace kelvard {

Sha256Digest sha256Of(std::string_view bytes) {
    Sha256Digest digest{};
    const Sha256 state = sha256Start();
    if (!state)
        return digest;
    sha256Update(*state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return sha256Finish(*state);
}

std::string sha256Hex(const Sha256Digest& digest) {
    return hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<Sha256Digest> sha256FromHex(std::string_view text) {
    Sha256Digest digest{};
    if (text.size() != 2 * digest.size())
        return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
}

} // namespace kelvard
