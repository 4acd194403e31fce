// Code signatures on Linux and other POSIX systems.
#include "integrity/code_signature.h"

namespace kelvard {

// An ELF program carries no Authenticode signature, and the system keeps no signer of programs
// that a launcher could ask about: "not signed" is the truth of every file here, so a Linux
// launcher takes any build its size and digests verified.
CodeSignature codeSignatureOf(const std::filesystem::path&) {
    return {};
}

} // namespace kelvard
