/*
 * Test support: temporary directories, file helpers, polling, a minimal blocking HTTP/1.1 client
 * on raw sockets, and ServiceProcess, which forks the service binary through a symlink under a
 * test root with a rebuilt environment and appends its stdout and stderr to log files there. Tests
 * watch the child through those files and through HTTP on the chosen loopback port. running()
 * reaps the child and records its wait status, and waitExit and signalAndWait go through it.
 */
#include "testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zvtest {

std::string binaryDir() { return ZOLVEK_BINARY_DIR; }
std::string sourceDir() { return ZOLVEK_SOURCE_DIR; }

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zolvek-test-XXXXXX";
    // mkdtemp rewrites its argument in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // cond is checked before the deadline, so it runs at least once even with a zero timeout;
        // polling is every 10 ms.
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Binding port 0 lets the kernel pick one; the socket is then closed, so the port is only known to
// have been free.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

int connectTo(const std::string& host, int port) {
    // A colon in host means an IPv6 literal; SOCK_CLOEXEC keeps these sockets out of the service
    // that ServiceProcess forks and execs.
    int fd = ::socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (host.find(':') != std::string::npos) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string exchange(int fd, const std::string& bytes, std::chrono::milliseconds timeout) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a failed send stops
        // sending, but reading still runs.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // One deadline covers the whole read, which ends on peer close, an error or the deadline, so
    // the result can be partial.
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    int fd = connectTo("127.0.0.1", port);
    if (fd < 0) return "";
    std::string out = exchange(fd, bytes, timeout);
    ::close(fd);
    return out;
}

HttpResponse httpRequest(int port, const std::string& method, const std::string& target,
                         const std::string& body, const std::map<std::string, std::string>& headers,
                         std::chrono::milliseconds timeout, const std::string& host) {
    HttpResponse r;
    int fd = connectTo(host, port);
    if (fd < 0) return r;
    // Host is always localhost whatever address is dialled; Connection: close makes the server end
    // the stream so that exchange returns.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A POST always gets a length, Content-Length: 0 for an empty body.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    r.raw = exchange(fd, req, timeout);
    ::close(fd);
    size_t headEnd = r.raw.find("\r\n\r\n");
    // Without a blank line ending the headers, or with under 12 bytes, status stays 0.
    if (headEnd == std::string::npos || r.raw.size() < 12) return r;
    // Bytes 9 to 11 of "HTTP/1.1 200 OK" are "200".
    r.status = std::atoi(r.raw.substr(9, 3).c_str());
    std::istringstream hs(r.raw.substr(0, headEnd));
    std::string line;
    std::getline(hs, line);
    while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are lower-cased to match header(); a repeated header keeps its last value.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    std::string rest = r.raw.substr(headEnd + 4);
    // For "5\r\nhello\r\n0\r\n\r\n", pos 0 finds eol 1, takes 5 bytes, moves to 1+2+5+2 = 10,
    // reads size 0 and stops, giving "hello"; trailers are dropped.
    if (r.header("transfer-encoding") == "chunked") {
        std::string out;
        size_t pos = 0;
        while (pos < rest.size()) {
            size_t eol = rest.find("\r\n", pos);
            if (eol == std::string::npos) break;
            size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
            if (n == 0) break;
            out += rest.substr(eol + 2, n);
            pos = eol + 2 + n + 2;
        }
        r.body = out;
    } else {
        r.body = rest;
    }
    return r;
}

ServiceProcess::ServiceProcess(Options opts) {
    // With no existingRoot the object owns a fresh TempDir, removed when it is destroyed;
    // otherwise the caller's directory is used and kept.
    if (opts.existingRoot.empty()) {
        ownRoot_ = std::make_unique<TempDir>();
        root_ = ownRoot_->path();
    } else {
        root_ = opts.existingRoot;
    }
    std::filesystem::create_directories(root_ + "/bin");
    std::error_code ec;
    // create_symlink fails if the link exists, so a reused root's old link goes first; a missing
    // one is ignored through ec.
    std::filesystem::remove(root_ + "/bin/zolvek-service", ec);
    std::filesystem::create_symlink(binaryDir() + "/zolvek-service", root_ + "/bin/zolvek-service");
    if (!opts.openvpnProgram.empty()) {
        std::filesystem::remove(root_ + "/bin/zolvek-openvpn", ec);
        std::filesystem::create_symlink(opts.openvpnProgram, root_ + "/bin/zolvek-openvpn");
    }
    port_ = opts.port ? opts.port : freePort();

    std::map<std::string, std::string> env;
    for (const char* k : {"HOME", "LANG", "TZ", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(k)) env[k] = v;
    const char* path = std::getenv("PATH");
    env["PATH"] = (opts.pathPrefix.empty() ? "" : opts.pathPrefix + ":") + (path ? path : "/usr/bin:/bin");
    env["ZOLVEK_LISTEN_ADDRESS"] = "127.0.0.1:" + std::to_string(port_);
    // Keep the kill-switch controller's files inside the test's own directory.
    env["ZOLVEK_PF_ANCHORS_DIR"] = root_ + "/pf.anchors";
    env["ZOLVEK_PF_CONF"] = root_ + "/pf.conf";
    env["TMPDIR"] = root_ + "/tmp";
    std::filesystem::create_directories(root_ + "/tmp");
    // Applied last, so opts.env overrides any value set above, PATH and the listen address
    // included.
    for (auto& [k, v] : opts.env) env[k] = v;

    std::vector<std::string> envStrings;
    for (auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    // envp and argv point into envStrings and argStrings, which must stay alive and unchanged
    // until execve.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = root_ + "/bin/zolvek-service";
    std::vector<std::string> argStrings{exe};
    for (auto& a : opts.args) argStrings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    std::string outPath = root_ + "/stdout.log", errPath = root_ + "/stderr.log";
    pid_ = ::fork();
    if (pid_ == 0) {
        // Append mode lets a service restarted on the same root add to the earlier run's logs, so
        // stdoutText returns both runs.
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::chdir(root_.c_str());
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (opts.waitReady) {
        bool up = waitFor([&] {
            // An exited child also ends the wait, so a service that dies at start does not throw
            // here.
            if (!running()) return true;
            int fd = connectTo("127.0.0.1", port_);
            if (fd < 0) return false;
            ::close(fd);
            return true;
        }, 20s);
        if (!up) throw std::runtime_error("service did not start listening");
    }
}

ServiceProcess::~ServiceProcess() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

// Once reaped_ is set, waitpid is not called on pid_ again, here or in the destructor.
bool ServiceProcess::running() {
    if (reaped_) return false;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

int ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
    if (!waitFor([&] { return !running(); }, timeout)) return -1;
    // A raw wait status, to be read with WIFEXITED and related macros.
    return status_;
}

int ServiceProcess::signalAndWait(int sig, std::chrono::milliseconds timeout) {
    if (running()) ::kill(pid_, sig);
    return waitExit(timeout);
}

std::string ServiceProcess::stdoutText() const { return readFile(root_ + "/stdout.log"); }
std::string ServiceProcess::stderrText() const { return readFile(root_ + "/stderr.log"); }

bool ServiceProcess::waitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return stdoutText().find(needle) != std::string::npos; }, timeout);
}
bool ServiceProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
    return waitFor([&] { return stderrText().find(needle) != std::string::npos; }, timeout);
}

}  // namespace zvtest
