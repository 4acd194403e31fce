// keygen: the publisher's key pair for signed releases.
#include "release/commands.h"
#include "release/signing.h"
#include "release/system.h"

#include "common/text.h"
#include "updater/signed_answer.h"

namespace kelvard {

namespace {

constexpr const char* kPrivateKey = "release-key.pem";
constexpr const char* kPublicKey = "release-key.pub";

} // namespace

int runKeygen(const KeygenOptions& options) {
    const std::filesystem::path directory = pathFromUtf8(options.directory);
    const std::filesystem::path privateKey = directory / kPrivateKey;
    const std::filesystem::path publicKey = directory / kPublicKey;
    // A key that signed releases is never replaced: launchers in players' hands trust it.
    for (const std::filesystem::path& path : {privateKey, publicKey}) {
        std::error_code error;
        if (std::filesystem::symlink_status(path, error).type() !=
            std::filesystem::file_type::not_found)
            return finish(refused(pathToUtf8(path) + " exists; keygen never replaces a key"));
    }
    KeyPair pair;
    std::string problem;
    if (!generateKeyPair(pair, problem))
        return finish(failed(problem));
    const std::string line = publicKeyLine(pair.publicPoint);
    if (!writeNewFile(privateKey, pair.privatePem, true, problem))
        return finish(failed(problem));
    if (!writeNewFile(publicKey, line + "\n", false, problem)) {
        std::error_code ignored;
        std::filesystem::remove(privateKey, ignored); // a key without its public line is lost
        return finish(failed(problem));
    }
    printLine(stdout, line);
    return kExitOk;
}

} // namespace kelvard
