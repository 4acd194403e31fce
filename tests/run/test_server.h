// tests/support/testserver.py as a child process of the test, with its configuration, its
// request log and helpers that build a release for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kelvard::test {

// One request as the server logged it.
struct LoggedRequest {
    std::string method;
    std::string target; // as sent on the request line
    std::string path;   // decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The values of every header of this name (case-insensitive), in order.
    std::vector<std::string> header(const std::string& name) const;
};

class TestServer {
  public:
    // Serves with `directory` holding config.json (written empty first) and log.jsonl; with
    // `tls`, over HTTPS with a self-signed certificate.
    explicit TestServer(const std::filesystem::path& directory, bool tls = false);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Replaces the configuration (JSON text, see tests/support/testserver.py); read on every
    // request.
    void configure(const std::string& json) const;
    std::string url(const std::string& path) const;
    std::vector<LoggedRequest> requests() const;
    // The decoded paths of the GET requests, in order.
    std::vector<std::string> fetched() const;
    void clearLog() const;
    // Body bytes the server sent for `path` (decoded) since the log was cleared, waiting a moment
    // for answers of `requests` requests to that path to have ended.
    std::uint64_t sent(const std::string& path, std::size_t requests) const;

  private:
    std::filesystem::path directory_;
    pid_t pid_ = -1;
    int stdinPipe_ = -1;
    int port_ = 0;
    bool tls_ = false;
};

// A URL on 127.0.0.1 at a port where nothing listens (free a moment ago).
std::string unreachableUrl(const std::string& path);

// A JSON string literal for `text` (quotes included).
std::string jsonQuote(const std::string& text);

// The updater's answer listing `files` as (catalog path, checksum) in order.
std::string catalogJson(const std::string& url, const std::string& revision,
                        const std::vector<std::pair<std::string, std::string>>& files,
                        const std::string& error = "");

// CRC-32 text of bytes, computed here independently of the launcher's own code.
std::string crcText(const std::string& bytes);

} // namespace kelvard::test
