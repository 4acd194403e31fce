// Signed updater answers: the publisher's proof that the answer, and through the SHA-256 it
// carries every file it names, is theirs.
//
// A signed answer is the plain answer with three members added at its end:
//
//     {
//       "error": "", "url": ..., "revision": ..., "binary": {...}, "files": {...},
//       "serial": "17",
//       "sha256": "<64 hex digits> <64 hex digits> ...",
//       "signature": "<base64 of r and s>"
//     }
//
// "serial" grows with every signed release of a store; "sha256" holds one digest a catalog
// entry, in the order the launcher reads the entries ("files", then "binary"). The values
// are digits, hex and base64 only, and the member names are none the scanner looks for, so a
// launcher without keys reads exactly what it reads from the plain answer. The signature is
// ECDSA P-256 with SHA-256 over every byte before the comma that opens "signature"; a
// launcher with keys then reads those bytes, closed with "}", and nothing else. A UTF-8 byte
// order mark before the answer is no part of what was signed: it is skipped, like any
// launcher skips it.
#pragma once

#include "integrity/crypto.h"
#include "updater/catalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvard {

// A public key as one line of text: this prefix, then the base64 of its uncompressed point.
inline constexpr std::string_view kPublicKeyPrefix = "kelvard-p256:";

// The 65-byte point of a key line; nothing when the line is no key.
std::optional<std::string> publicKeyFromLine(std::string_view line);
std::string publicKeyLine(std::string_view point);

// The keys of a list such as the build's KELVARD_RELEASE_KEYS, separated by ';' or ','
// (base64 has neither); nothing when any of them is no key.
std::optional<std::vector<std::string>> publicKeysFromList(std::string_view list);

enum class AnswerSignature {
    valid,
    missing,            // no "signature" member at the end
    malformed,          // a signature member, but no signature, serial or digests that can be read
    notByTheKeys,       // well-formed, but made by none of the keys (or over other bytes)
    digestsNotTheFiles, // signed, but not one digest for each file the answer lists
    digestsDisagree     // signed, but one file listed twice with two digests
};

struct SignedAnswer {
    std::string text; // the bytes the signature covers, closed: what the launcher reads
    std::uint64_t serial = 0;
    std::vector<Sha256Digest> sha256; // one a catalog entry, in catalog order
};

// Checks `answer` against `keys` (points, as publicKeyFromLine gives them). `signedAnswer` is
// filled only when the result is `valid`.
AnswerSignature verifyAnswer(std::string_view answer, const std::vector<std::string>& keys,
                             SignedAnswer& signedAnswer);

// The catalog of `answer` as a launcher built with `keys` reads it: only when one of them
// signed it, from the signed bytes alone, with the serial and one SHA-256 a file. On `valid`,
// `answer` becomes the bytes read. `catalog` is filled from the signed bytes on `valid` and on
// `digestsNotTheFiles` (to tell how many of each there are) and on `digestsDisagree` (to name
// the file); otherwise it is left alone.
AnswerSignature readSignedCatalog(std::string& answer, const std::vector<std::string>& keys,
                                  Catalog& catalog);

// The first file a signed catalog lists twice with two different digests (its relative path);
// empty when there is none. Only one of the two can be placed, so the release cannot be.
std::string fileWithTwoDigests(const Catalog& catalog);

// What the signature is made over: the plain answer (as the release command writes it, a
// JSON object) with the serial and the digests added.
std::string answerToSign(std::string_view plainAnswer, std::uint64_t serial,
                         const std::vector<Sha256Digest>& digests);
// The signed answer: those bytes, the signature (r and s, 64 bytes), closed.
std::string signedAnswerText(std::string_view signedBytes, std::string_view signature);

} // namespace kelvard
