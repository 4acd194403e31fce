// Signed releases: the platform's SHA-256 and P-256 verification, base64, and the signed
// answer's layout, checked against a release signed once with a throwaway key (so the Windows
// build, which does not sign, checks the same bytes).
#include "common/text.h"
#include "integrity/crypto.h"
#include "release/signing.h"
#include "updater/catalog.h"
#include "updater/signed_answer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kelvard {
namespace {

const std::string kKeyLine = "kelvard-p256:BAyV0Sn+UuX2sblTwHpyYDDFn0MwiAAzteiVmSsP+BI5d80GvWwdVZM8"
                             "EvLlqaMp21gR9BLcyfBO9SNiAC7yRCE=";
const std::string kMessage = "a message from the publisher";
const std::string kMessageSignature = "O8EJbqArU3ojd+ohgpxpoPRmPNNzdvbHQhVSYUUxYTZ+/qFmIm8iRun/"
                                      "HyTNbieB3AssRNVtw5pKf/ssqvJhdA==";
// Another key of the same kind, whose private half signed nothing here.
const std::string kOtherKeyLine = "kelvard-p256:BMcfm4xZwirPSaJq1WPFzhwL+n5JqnK5d4cWimk2vIskJ/io"
                                  "39vaV4fnXyLrHpgmSt1GmVeddfONWQX5lSB/SKw=";

const std::string kPlainAnswer = R"({
  "error": "",
  "url": "http://127.0.0.1/files",
  "revision": "r1",
  "binary": {"file": "kelvard.exe", "checksum": "1"},
  "files": {
    "a.txt": "2"
  }
}
)";

const std::string kSignedAnswer = R"({
  "error": "",
  "url": "http://127.0.0.1/files",
  "revision": "r1",
  "binary": {"file": "kelvard.exe", "checksum": "1"},
  "files": {
    "a.txt": "2"
  },
  "serial": "7",
  "sha256": "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb 6ca5cab77e702c787b4c14b3d3bf26bad43da606be6eed04ab0b9720120ae081",
  "signature": "0cMSrZI23hrPc9FGPLs4TaC89e+iYJDgW5fpxkGUsXkpupd2DUlyBleJbJE9m4aUFRrCehIdK+SuN7s47umhhg=="
}
)";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

std::string keyPoint(const std::string& line) {
    return publicKeyFromLine(line).value_or("");
}

TEST(Base64, RoundTripsAndRefusesWhatIsNoBase64) {
    const struct {
        std::string bytes, text;
    } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                 {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\x10", 3), "AP8Q"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.bytes), c.text);
        EXPECT_EQ(base64Decode(c.text), std::optional<std::string>(c.bytes)) << c.text;
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm=v", "Zm9$", "=Zm9"})
        EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(sha256Hex(sha256Of("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(sha256Of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string long_(1000003, 'k');
    const Sha256 state = sha256Start();
    ASSERT_TRUE(state);
    for (std::size_t at = 0; at < long_.size(); at += 4099) {
        const std::size_t n = std::min<std::size_t>(4099, long_.size() - at);
        sha256Update(*state, reinterpret_cast<const unsigned char*>(long_.data() + at), n);
    }
    EXPECT_EQ(sha256Finish(*state), sha256Of(long_));
}

TEST(Sha256, HexDigitsAndBack) {
    const Sha256Digest abc = sha256Of("abc");
    const std::string lower = sha256Hex(abc);
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    EXPECT_EQ(sha256FromHex(lower), abc);
    // Upper case is normalised by the reader of the text it comes in, never here.
    for (const std::string& text : {upper, lower.substr(1), lower + "0", "g" + lower.substr(1),
                                    lower.substr(0, 63) + " ", std::string()})
        EXPECT_FALSE(sha256FromHex(text)) << text;
}

TEST(VerifyP256, TheSignatureOfTheMessageAndNothingElse) {
    const std::string point = keyPoint(kKeyLine);
    const std::string signature = base64Decode(kMessageSignature).value_or("");
    ASSERT_EQ(point.size(), 65u);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifyP256(point, kMessage, signature));
    std::string flipped = signature;
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verifyP256(point, kMessage, flipped));
    EXPECT_FALSE(verifyP256(point, kMessage + ".", signature));
    EXPECT_FALSE(verifyP256(keyPoint(kOtherKeyLine), kMessage, signature));
    EXPECT_FALSE(verifyP256(point.substr(1), kMessage, signature)); // no point
    EXPECT_FALSE(verifyP256(point, kMessage, signature.substr(1)));
}

TEST(PublicKeys, LinesAndLists) {
    EXPECT_EQ(publicKeyLine(keyPoint(kKeyLine)), kKeyLine);
    EXPECT_EQ(publicKeyFromLine(kKeyLine + "\r\n"), publicKeyFromLine(kKeyLine));
    for (const std::string& bad :
         std::vector<std::string>{"", kKeyLine.substr(1), "kelvard-p256:Zm9v", "ssh-ed25519 AAAA"})
        EXPECT_EQ(publicKeyFromLine(bad), std::nullopt) << bad;
    EXPECT_EQ(publicKeysFromList(kKeyLine + ";" + kOtherKeyLine)->size(), 2u);
    EXPECT_EQ(publicKeysFromList("")->size(), 0u);
    EXPECT_EQ(publicKeysFromList(kKeyLine + ";x"), std::nullopt);
}

// A launcher without keys reads the signed answer exactly as the plain one.
TEST(SignedAnswer, ReadsAsThePlainAnswerWithoutKeys) {
    const Catalog plain = parseCatalog(kPlainAnswer);
    const Catalog signedOne = parseCatalog(kSignedAnswer);
    EXPECT_EQ(signedOne.error, plain.error);
    EXPECT_EQ(signedOne.url, plain.url);
    EXPECT_EQ(signedOne.revision, plain.revision);
    ASSERT_EQ(signedOne.files.size(), plain.files.size());
    for (std::size_t i = 0; i < plain.files.size(); ++i) {
        EXPECT_EQ(signedOne.files[i].path, plain.files[i].path);
        EXPECT_EQ(signedOne.files[i].checksum, plain.files[i].checksum);
    }
    EXPECT_EQ(answerRefusal(kSignedAnswer, signedOne), "");
}

TEST(SignedAnswer, ValidByEitherKeyWithItsSerialAndDigests) {
    for (const std::vector<std::string>& keys :
         {std::vector{keyPoint(kKeyLine)},
          std::vector{keyPoint(kOtherKeyLine), keyPoint(kKeyLine)}}) {
        SignedAnswer answer;
        ASSERT_EQ(verifyAnswer(kSignedAnswer, keys, answer), AnswerSignature::valid);
        EXPECT_EQ(answer.serial, 7u);
        EXPECT_EQ(answer.sha256, (std::vector<Sha256Digest>{sha256Of("a"), sha256Of("game")}));
        const Catalog read = parseCatalog(answer.text);
        ASSERT_EQ(read.files.size(), 2u);
        EXPECT_EQ(read.files[1].path, "kelvard.exe");
        EXPECT_EQ(answerRefusal(answer.text, read), "");
    }
}

// A byte order mark that a server or an editor put before the answer is no part of what the
// publisher signed: the bytes after it are checked, and read.
TEST(SignedAnswer, ValidAfterAByteOrderMark) {
    SignedAnswer plain, marked;
    ASSERT_EQ(verifyAnswer(kSignedAnswer, {keyPoint(kKeyLine)}, plain), AnswerSignature::valid);
    ASSERT_EQ(verifyAnswer("\xEF\xBB\xBF" + kSignedAnswer, {keyPoint(kKeyLine)}, marked),
              AnswerSignature::valid);
    EXPECT_EQ(marked.text, plain.text);
    EXPECT_EQ(marked.serial, 7u);
}

// Every change a stolen store or updater could make, and what the launcher says of it.
TEST(SignedAnswer, EveryChangeIsCaught) {
    const std::vector<std::string> keys{keyPoint(kKeyLine)};
    const std::string signature = kSignedAnswer.substr(kSignedAnswer.find(",\n  \"signature\""));
    const struct {
        const char* name;
        std::string answer;
        AnswerSignature result;
    } cases[] = {
        {"a changed checksum", replaced(kSignedAnswer, "\"a.txt\": \"2\"", "\"a.txt\": \"3\""),
         AnswerSignature::notByTheKeys},
        {"a changed url", replaced(kSignedAnswer, "127.0.0.1", "127.0.0.2"),
         AnswerSignature::notByTheKeys},
        {"an older serial", replaced(kSignedAnswer, "\"7\"", "\"6\""),
         AnswerSignature::notByTheKeys},
        {"a changed digest", replaced(kSignedAnswer, "ca9781", "ca9782"),
         AnswerSignature::notByTheKeys},
        {"a file added after the signed bytes",
         replaced(kSignedAnswer, signature, ",\"files\":{\"x\":\"1\"}" + signature),
         AnswerSignature::notByTheKeys},
        {"the signature removed", kPlainAnswer, AnswerSignature::missing},
        {"the signature cut", kSignedAnswer.substr(0, kSignedAnswer.size() - 10),
         AnswerSignature::missing},
        {"a signature that is no base64", replaced(kSignedAnswer, "0cMS", "0c$S"),
         AnswerSignature::malformed},
        {"a short signature", replaced(kSignedAnswer, "0cMS", ""), AnswerSignature::malformed},
    };
    for (const auto& c : cases) {
        SignedAnswer answer;
        EXPECT_EQ(verifyAnswer(c.answer, keys, answer), c.result) << c.name;
    }
    SignedAnswer answer;
    EXPECT_EQ(verifyAnswer(kSignedAnswer, {keyPoint(kOtherKeyLine)}, answer),
              AnswerSignature::notByTheKeys);
}

#ifndef _WIN32
// The release command's half: a new key signs answers its public line verifies.
TEST(Signing, ANewKeySignsWhatItsPublicLineVerifies) {
    KeyPair pair;
    std::string error;
    ASSERT_TRUE(generateKeyPair(pair, error)) << error;
    EXPECT_TRUE(pair.privatePem.starts_with("-----BEGIN PRIVATE KEY-----")) << pair.privatePem;
    const std::string toSign = answerToSign(kPlainAnswer, 12, {sha256Of("a"), sha256Of("game")});
    std::string rs, point;
    ASSERT_TRUE(signMessage(pair.privatePem, toSign, rs, point, error)) << error;
    EXPECT_EQ(point, pair.publicPoint);
    const std::string text = signedAnswerText(toSign, rs);
    SignedAnswer answer;
    ASSERT_EQ(verifyAnswer(text, {*publicKeyFromLine(publicKeyLine(point))}, answer),
              AnswerSignature::valid);
    EXPECT_EQ(answer.serial, 12u);
    // Mirrors are inside the signed bytes: a launcher with keys reads them, and a changed
    // mirror is a changed answer.
    std::string withMirrors = kPlainAnswer;
    withMirrors.insert(withMirrors.find("\"revision\""),
                       "\"mirrors\": [\"https://cdn.example/r\"],\n  ");
    const std::string mirrored = answerToSign(withMirrors, 13, {sha256Of("a"), sha256Of("game")});
    ASSERT_TRUE(signMessage(pair.privatePem, mirrored, rs, point, error)) << error;
    const std::string signedMirrors = signedAnswerText(mirrored, rs);
    std::string read = signedMirrors;
    Catalog catalog;
    ASSERT_EQ(readSignedCatalog(read, {pair.publicPoint}, catalog), AnswerSignature::valid);
    EXPECT_EQ(catalog.mirrors, std::vector<std::string>{"https://cdn.example/r"});
    ASSERT_EQ(catalog.files.size(), 2u);
    EXPECT_EQ(catalog.files[0].path, "a.txt");
    EXPECT_EQ(catalog.files[1].path, "kelvard.exe");
    std::string changed = replaced(signedMirrors, "cdn.example", "cdn.exampla");
    EXPECT_EQ(readSignedCatalog(changed, {pair.publicPoint}, catalog),
              AnswerSignature::notByTheKeys);
    EXPECT_FALSE(signMessage("not a key", toSign, rs, point, error));
    EXPECT_NE(error, "");
}

// Launcher builds, the last plain member, come before the serial: inside the signed bytes,
// read from them, and a changed digest is a changed answer.
TEST(Signing, LauncherBuildsAreInsideTheSignedBytes) {
    KeyPair pair;
    std::string error;
    ASSERT_TRUE(generateKeyPair(pair, error)) << error;
    const std::string digest(64, 'c');
    std::string plain = kPlainAnswer;
    plain.insert(plain.rfind('}'), R"(, "launchers": {"linux-x64": {"at": "https://s.example/k", )"
                                   R"("size": "9", "crc": "1f", "digest": ")" +
                                       digest + R"("}})" + "\n");
    const std::string toSign = answerToSign(plain, 14, {sha256Of("a"), sha256Of("game")});
    EXPECT_LT(toSign.find("\"launchers\""), toSign.find("\"serial\""));
    std::string rs, point;
    ASSERT_TRUE(signMessage(pair.privatePem, toSign, rs, point, error)) << error;
    const std::string text = signedAnswerText(toSign, rs);
    std::string read = text;
    Catalog catalog;
    ASSERT_EQ(readSignedCatalog(read, {pair.publicPoint}, catalog), AnswerSignature::valid);
    ASSERT_EQ(catalog.launchers.size(), 1u);
    EXPECT_EQ(catalog.launchers[0].url, "https://s.example/k");
    EXPECT_EQ(catalog.launchers[0].sha256[0], 0xCC);
    EXPECT_EQ(catalog.files.size(), 2u);
    std::string changed = replaced(text, digest, std::string(64, 'd'));
    EXPECT_EQ(readSignedCatalog(changed, {pair.publicPoint}, catalog),
              AnswerSignature::notByTheKeys);
}
#endif

} // namespace
} // namespace kelvard
