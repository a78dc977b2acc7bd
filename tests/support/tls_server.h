#pragma once
// A real HTTPS server on loopback for tests: a test CA and a server certificate are made with
// the openssl program in a directory of the test's, each answer is chosen per path or per
// "regionId", and every request is recorded.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

struct CannedAnswer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // before the status line is sent
    bool cutOff = false;  // announce more body than is sent, then drop the connection
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // raw, as sent
    std::string token;  // "X-Auth-Token" value
    bool hasToken = false;
};

class TlsServer {
public:
    struct Options {
        // subjectAltName of the server certificate.
        std::string altNames = "IP:127.0.0.1,DNS:localhost";
    };
    // Writes ca.pem, server.pem and their keys into dir and starts listening on 127.0.0.1.
    explicit TlsServer(const std::string& dir) : TlsServer(dir, Options{}) {}
    TlsServer(const std::string& dir, Options opts);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return port_; }
    std::string baseURL() const;  // https://127.0.0.1:<port>/api/v2
    const std::string& caFile() const { return caFile_; }

    // The answer for a path such as "/api/v2/country-configs". Unknown paths get 404.
    void answerPath(const std::string& path, CannedAnswer a);
    // The answer for "/api/v2/users" with this (decoded) regionId; it takes precedence.
    void answerRegion(const std::string& regionId, CannedAnswer a);

    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    size_t handshakeFailures() const { return handshakeFailures_.load(); }

private:
    struct Impl;
    void acceptLoop();
    void serve(int fd);  // one connection, on a thread of its own
    CannedAnswer answerFor(const std::string& path, const std::string& query) const;

    std::string caFile_;
    std::string certFile_;
    std::string keyFile_;
    int port_ = 0;
    std::unique_ptr<Impl> impl_;

    mutable std::mutex mu_;
    std::condition_variable stopCv_;                // wakes delayed answers at shutdown
    bool stopping_ = false;                         // guarded by mu_
    std::map<std::string, CannedAnswer> byPath_;    // guarded by mu_
    std::map<std::string, CannedAnswer> byRegion_;  // guarded by mu_
    std::vector<RecordedRequest> requests_;         // guarded by mu_
    std::vector<int> openFds_;                      // guarded by mu_
    std::vector<std::thread> connections_;          // guarded by mu_
    std::atomic<size_t> handshakeFailures_{0};
    std::thread acceptor_;
};

// Decodes a form-encoded query value ("+" as space, %XX) for the name, "" when absent.
std::string formValue(const std::string& query, const std::string& name);

}  // namespace zvtest
