// The Windows build checks signatures (with the launcher's BCrypt code) but does not sign.
#include "release/signing.h"

namespace kelvard {

namespace {

constexpr const char* kElsewhere =
    "this build does not sign; keys are made and releases signed with the Linux build of "
    "kelvard-release, on the build machine that holds the key";

} // namespace

bool generateKeyPair(KeyPair&, std::string& error) {
    error = kElsewhere;
    return false;
}

bool signMessage(std::string_view, std::string_view, std::string&, std::string&,
                 std::string& error) {
    error = kElsewhere;
    return false;
}

} // namespace kelvard
