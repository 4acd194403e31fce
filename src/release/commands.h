// The release command: catalog, publish, check.
//
// Exit status of every command: 0 done; 1 failed, with one line "kelvard-release: <what>"
// on standard error; 2 refused: a usage error, or names the launcher would misread, one line
// "refused: <name>: <why>" each. Warnings ("warning: <name>: <why>") never change the status.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kelvard {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitRefused = 2;

// The whole program: the arguments after the program's name, as UTF-8.
int releaseMain(const std::vector<std::string>& arguments);

// One command's arguments: its positional operands, and the value of each option given.
struct CommandLine {
    std::vector<std::string> operands;
    std::map<std::string, std::string> options; // "--url" -> value; a flag maps to ""
};

int runCatalog(const CommandLine& line);
int runPublish(const CommandLine& line);
int runCheck(const CommandLine& line);

// Prints "kelvard-release: <what>" to standard error and returns kExitFailed.
int failWith(const std::string& what);
// Prints "kelvard-release: <what>" to standard error and returns kExitRefused.
int refuseWith(const std::string& what);
// Writes one line to `stream` as it is, followed by '\n'.
void printLine(std::FILE* stream, const std::string& line);

// "12.3 MiB": a byte count for people.
std::string sizeText(std::uint64_t bytes);

// Whether the option was given, and its value as a count of at least 1.
bool countOption(const CommandLine& line, const std::string& name, unsigned fallback,
                 unsigned& value);

} // namespace kelvard
