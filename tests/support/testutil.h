#pragma once
// Shared helpers for tests: temporary directories, files, a raw HTTP client and a harness that
// runs the built service binary from a temporary install directory.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <vector>

namespace zvtest {

using namespace std::chrono_literals;

std::string binaryDir();  // the build directory
std::string sourceDir();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool fileExists(const std::string& path);

// Polls cond until it holds or the timeout passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);

// A TCP port that was free a moment ago on 127.0.0.1.
int freePort();

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string raw;
    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? "" : it->second;
    }
};

// Sends one request on a fresh connection ("Connection: close") and reads the whole answer.
// status is 0 when the connection failed or timed out.
HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {},
                         std::chrono::milliseconds timeout = 20s, const std::string& host = "127.0.0.1");
// Sends raw bytes and reads until the peer closes or the timeout passes.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 5s);

// The built service, started from <root>/bin/zolvek-service (a symbolic link to the build
// output) so that its install directory, configs directory and OpenVPN program are the test's.
class ServiceProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to a clean environment
        std::string openvpnProgram;              // linked as bin/zolvek-openvpn when set
        std::vector<std::string> args;
        std::string pathPrefix;                  // put first on PATH (stand-in programs)
        bool waitReady = true;
        std::string existingRoot;                // reuse an install root (restart tests)
        int port = 0;                            // 0 picks a free one
    };
    explicit ServiceProcess(Options opts);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    std::string configsDir() const { return root_ + "/configs"; }
    std::string stateFile() const { return root_ + "/configs/service_state.json"; }
    std::string stdoutText() const;
    std::string stderrText() const;
    bool waitForStdout(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;

    HttpResponse get(const std::string& target) const { return httpRequest(port_, "GET", target); }
    HttpResponse post(const std::string& target, const std::string& body = "") const {
        return httpRequest(port_, "POST", target, body);
    }

    // Sends the signal and waits for the exit; returns the wait status.
    int signalAndWait(int sig, std::chrono::milliseconds timeout = 10s);
    // Waits for the process to end by itself; returns the wait status or -1 on time-out.
    int waitExit(std::chrono::milliseconds timeout = 10s);
    bool running();

private:
    std::unique_ptr<TempDir> ownRoot_;
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace zvtest
