/*
 * Hashes a whole byte string in one call by running the piecewise start, update and finish
 * functions.
 */
#include "integrity/crypto.h"

namespace kelvard {

Sha256Digest sha256Of(std::string_view bytes) {
    Sha256Digest digest{};
    const Sha256 state = sha256Start();
    if (!state)
        return digest;
    sha256Update(*state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return sha256Finish(*state);
}

} // namespace kelvard
