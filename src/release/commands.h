// The release command: catalog, publish, check.
//
// Exit status of every command: 0 done; 1 failed, with one line "kelvard-release: <what>"
// on standard error; 2 refused: a usage error, or names the launcher would misread, one line
// "refused: <name>: <why>" each. Warnings ("warning: <name>: <why>") never change the status.
//
// Each command plans with functions that return plain records (options, reviews, verdicts);
// the run* functions alone print them and pick the exit status.
#pragma once

#include "release/options.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvard {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;

// The whole program: the arguments after the program's name, as UTF-8.
int releaseMain(const std::vector<std::string>& arguments);

// How a step ended: its exit status, and the line that says why ("kelvard-release: " is put
// before it). A refusal whose lines were printed already has no message.
struct Verdict {
    int status = kExitOk;
    std::string message;
    bool ok() const { return status == kExitOk; }
};

Verdict failed(std::string what);
Verdict refused(std::string what);

// Prints the verdict's line, if it has one, to standard error; gives its exit status.
int finish(const Verdict& verdict);

int runCatalog(const CatalogOptions& options);
int runPublish(const PublishOptions& options);
int runCheck(const CheckOptions& options);
int runKeygen(const KeygenOptions& options);

// Writes one line to `stream` as it is, followed by '\n'.
void printLine(std::FILE* stream, const std::string& line);

} // namespace kelvard
