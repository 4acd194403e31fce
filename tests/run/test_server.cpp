/*
 * Runs a Python web server as a child process for the tests and reads back what it was asked and
 * what it sent. Tests and server talk through files in one directory: the configuration goes in by
 * an atomic rename, and requests and answers come back as logs with one JSON object a line. The
 * child's stdout is needed only to learn its port, and its stdin is held open as a lifeline. Each
 * query reads its log again from disk, so nothing is cached between calls and clearing the logs
 * starts a fresh count. The free functions at the end build the JSON, checksums and addresses that
 * tests feed to the server and the launcher.
 */
#include "run/test_server.h"

#include "common/text.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the environment of the test.
extern char** environ;

namespace kelvard::test {

namespace {

// Debian's interpreter: the one on PATH may be a private build without Debian's modules.
std::string python() {
    const std::string configured = KELVARD_PYTHON;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // /usr/local/bin/python3 fails it and gives way to /usr/bin/python3.
    return configured.rfind("/usr/bin/", 0) == 0 ? configured : "/usr/bin/python3";
}

std::filesystem::path sourceDir() {
    return KELVARD_SOURCE_DIR;
}

// The JSON the server writes: objects, arrays, strings and scalars, read just far enough to
// get the strings out. Numbers, booleans and null are skipped as raw text.
struct JsonReader {
    // A view, not a copy: the line must outlive the reader.
    std::string_view text;
    std::size_t at = 0;

    void space() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
            ++at;
    }
    void expect(char c) {
        space();
        if (at >= text.size() || text[at] != c)
            throw std::runtime_error(std::string("bad log line, expected ") + c);
        ++at;
    }
    // Skips white space but leaves the character itself unread. At the end of the text it answers
    // false, so a loop waiting for a closing bracket goes on to an expect(), which throws on a
    // line cut short.
    bool peek(char c) {
        space();
        return at < text.size() && text[at] == c;
    }
    char16_t hex4() {
        const auto value = std::stoul(std::string(text.substr(at, 4)), nullptr, 16);
        at += 4;
        return static_cast<char16_t>(value);
    }
    // Strings come back as UTF-8. The server logs bodies as Latin-1 text, so a body's bytes
    // are recovered with latin1() below.
    std::string string() {
        // Skips white space before the opening quote; from there on every byte belongs to the
        // string.
        expect('"');
        std::string out;
        while (at < text.size() && text[at] != '"') {
            char c = text[at++];
            if (c != '\\') {
                out += c;
                continue;
            }
            c = text[at++];
            switch (c) {
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                std::u16string units(1, hex4());
                if (units[0] >= 0xD800 && units[0] <= 0xDBFF && text.substr(at, 2) == "\\u") {
                    at += 2;
                    units += hex4();
                }
                out += utf8(units);
                break;
            }
            default:
                // The quote, the backslash and the slash stand for themselves after a backslash.
                out += c;
            }
        }
        // The loop also stops at the end of the text, and then this throws for want of the closing
        // quote.
        expect('"');
        return out;
    }
    // Steps over one value of any kind, calling itself for nested ones, and leaves the reader just
    // behind it. Strings go through string(), so a bracket or comma inside quotes does not end
    // anything.
    void skipValue() {
        space();
        if (peek('"')) {
            string();
        } else if (peek('[') || peek('{')) {
            const char close = text[at] == '[' ? ']' : '}';
            ++at;
            while (!peek(close)) {
                if (close == '}') {
                    string();
                    expect(':');
                }
                skipValue();
                if (!peek(close))
                    expect(',');
            }
            ++at;
        } else {
            // A number, true, false or null runs up to the comma or bracket that follows, which
            // stays unread for the caller.
            while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']')
                ++at;
        }
    }
};

// U+0000..U+00FF in UTF-8 back to the bytes they stand for.
std::string latin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two bytes make one: the lead byte gives the top two bits and the next byte the low
            // six. U+00E9 is C3 A9, and (0x03 << 6) | 0x29 is E9 again.
            out += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
        }
    }
    return out;
}

// Takes the members in whatever order they come. One that is absent leaves its field as
// default-constructed, and unknown ones are skipped, so the server may log more than is read here.
LoggedRequest parseRequest(std::string_view line) {
    JsonReader reader{line};
    LoggedRequest request;
    reader.expect('{');
    while (!reader.peek('}')) {
        const std::string key = reader.string();
        reader.expect(':');
        if (key == "method") {
            request.method = reader.string();
        } else if (key == "target") {
            request.target = reader.string();
        } else if (key == "path") {
            request.path = reader.string();
        } else if (key == "body") {
            request.body = latin1(reader.string());
        } else if (key == "headers") {
            // Headers are an array of [name, value] pairs, not an object, so repeated names and
            // their order survive.
            reader.expect('[');
            while (!reader.peek(']')) {
                reader.expect('[');
                std::string name = reader.string();
                reader.expect(',');
                std::string value = reader.string();
                reader.expect(']');
                request.headers.emplace_back(std::move(name), std::move(value));
                if (!reader.peek(']'))
                    reader.expect(',');
            }
            reader.expect(']');
        } else {
            reader.skipValue();
        }
        if (!reader.peek('}'))
            reader.expect(',');
    }
    return request;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Runs argv with stdin and stdout as pipes; returns the pid.
pid_t spawn(std::vector<std::string> args, int& in, int& out) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // The child must not hold the parent's ends. With its own copy of the write end of its stdin
    // it would never see end of file there.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    // The pointers lead into args, which is taken by value and so lives past the posix_spawn call.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept the write end of the child's stdout,
    // reading from a child that died would block instead of reaching end of file.
    close(toChild[0]);
    close(fromChild[1]);
    // The launcher's own children (the game) must not keep these pipes open.
    fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
    fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
    if (error != 0)
        throw std::runtime_error("could not start " + args[0]);
    in = toChild[1];
    out = fromChild[0];
    return pid;
}

} // namespace

// Returns the values in the order logged, and an empty list when the header was not sent.
std::vector<std::string> LoggedRequest::header(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            values.push_back(value);
    return values;
}

TestServer::TestServer(const std::filesystem::path& directory, bool tls)
    : directory_(directory), tls_(tls) {
    std::filesystem::create_directories(directory_);
    // The configuration and both empty logs are in place before the server starts.
    configure("{}");
    clearLog();
    std::vector<std::string> args = {python(),
                                     (sourceDir() / "tests" / "support" / "testserver.py").string(),
                                     "--config",
                                     (directory_ / "config.json").string(),
                                     "--log",
                                     (directory_ / "log.jsonl").string(),
                                     "--answers",
                                     (directory_ / "answers.jsonl").string(),
                                     "--exit-on-stdin-eof"};
    if (tls) {
        args.push_back("--tls");
        args.push_back((directory_ / "tls").string());
    }
    int out = -1;
    pid_ = spawn(std::move(args), stdinPipe_, out);
    std::string line;
    char c;
    // Blocks until the server has printed its first line, the port. If the child ends without
    // printing one, the line stays empty, the port becomes 0 and the constructor throws.
    while (read(out, &c, 1) == 1 && c != '\n')
        line += c;
    close(out);
    port_ = line.empty() ? 0 : std::stoi(line);
    if (port_ == 0)
        throw std::runtime_error("the test server did not start");
}

TestServer::~TestServer() {
    close(stdinPipe_); // the server ends when its stdin closes
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // Reaps the child, so that no zombie is left and the server is gone when the destructor
        // returns.
        waitpid(pid_, nullptr, 0);
    }
}

void TestServer::configure(const std::string& json) const {
    const auto temporary = directory_ / "config.json.new";
    // The temporary stream is destroyed at the end of this statement, which writes everything out
    // before the rename.
    std::ofstream(temporary, std::ios::binary) << json;
    std::filesystem::rename(temporary, directory_ / "config.json"); // never half-written
}

std::string TestServer::url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<LoggedRequest> TestServer::requests() const {
    std::ifstream log(directory_ / "log.jsonl", std::ios::binary);
    std::vector<LoggedRequest> requests;
    for (std::string line; std::getline(log, line);)
        if (!line.empty())
            requests.push_back(parseRequest(line));
    return requests;
}

// Paths of the GET requests in log order. Repeats are kept, so a test can count how often a file
// was fetched.
std::vector<std::string> TestServer::fetched() const {
    std::vector<std::string> paths;
    for (const auto& request : requests())
        if (request.method == "GET")
            paths.push_back(request.path);
    return paths;
}

// Opening with trunc empties a file. Both logs go together, so that sent() and fetched() count
// from the same moment.
void TestServer::clearLog() const {
    std::ofstream(directory_ / "log.jsonl", std::ios::trunc);
    std::ofstream(directory_ / "answers.jsonl", std::ios::trunc);
}

// Adds up the bytes sent for a path once at least `requests` answers for it are logged. An answer
// may be logged after the client is already done, hence the wait: up to 200 rounds of 10 ms, about
// two seconds, after which the sum so far is returned.
std::uint64_t TestServer::sent(const std::string& path, std::size_t requests) const {
    // Matched as raw text, so the spacing must be exactly that of the server's log. The quotes
    // around the path keep a longer path from matching.
    const std::string pathMember = "\"path\": " + jsonQuote(path) + ",";
    const std::string sentMember = "\"sent\": ";
    std::uint64_t total = 0;
    for (int wait = 0; wait < 200; ++wait) {
        // Each round reads the log from its start, so the sum starts again too; otherwise earlier
        // answers would count twice.
        total = 0;
        std::size_t answers = 0;
        std::ifstream log(directory_ / "answers.jsonl", std::ios::binary);
        for (std::string line; std::getline(log, line);) {
            const std::size_t at = line.find(sentMember);
            if (line.find(pathMember) == std::string::npos || at == std::string::npos)
                continue;
            ++answers;
            total += std::stoull(line.substr(at + sentMember.size()));
        }
        if (answers >= requests)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return total;
}

std::string unreachableUrl(const std::string& path) {
    // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
    // reads back. The socket never listens and is closed before the address is returned.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    close(s);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + path;
}

std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string catalogJson(const std::string& url, const std::string& revision,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& error) {
    std::string members;
    for (const auto& [path, checksum] : files)
        members += (members.empty() ? "" : ",") + jsonQuote(path) + ":" + jsonQuote(checksum);
    std::string json = "{";
    if (!error.empty())
        json += "\"error\":" + jsonQuote(error) + ",";
    // The outer object's brace comes last, and callers rely on it: the ranges test removes that
    // one character to append a member of its own.
    return json + "\"url\":" + jsonQuote(url) + ",\"revision\":" + jsonQuote(revision) +
           ",\"files\":{" + members + "}}";
}

// CRC-32 bit by bit, in lower-case hex without leading zeros: "123456789" gives cbf43926 and empty
// input gives 0. The mask in the inner loop is all ones when the low bit is set and zero
// otherwise, which applies the polynomial without a branch.
std::string crcText(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    std::ostringstream text;
    text << std::hex << (crc ^ 0xFFFFFFFFu);
    return text.str();
}

} // namespace kelvard::test
