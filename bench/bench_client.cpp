// Benchmark client for the service's API and streams, run by bench/service_bench.py against a
// service whose OpenVPN is the stand-in. Plain POSIX sockets and poll(), so the measuring side
// stays thin next to what it measures. Times are CLOCK_MONOTONIC, shared with the stand-in.
//
//   bench_client isc <port> <config> <stamp file> <cycles>
//       connect; poll GET /status on one keep-alive connection until it shows "connected";
//       the stand-in wrote the time it printed "Initialization Sequence Completed" to the stamp
//       file; report that gap (median, p99). Disconnect between cycles; report cycles per second.
//   bench_client fanout <port> <config> <clients> <cycles> <service pid>
//       open that many status-stream clients; for each connect and disconnect request, the time
//       from sending it to the last client receiving the first update it causes.
//   bench_client logs <port> <config> <clients> <lines>
//       open that many log-stream clients, connect once with a configuration that prints <lines>
//       lines, and count what each client receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_client: %s\n", why.c_str());
    std::exit(1);
}

int port;

int dial() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die(std::string("connect: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) die("send failed");
        off += size_t(n);
    }
}

// One HTTP/1.1 request on a kept-alive connection; returns the body.
std::string request(int fd, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: bench\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n";
    sendAll(fd, req + "\r\n" + body);
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos, length = 0;
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = in.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::string head = in.substr(0, headEnd);
                std::transform(head.begin(), head.end(), head.begin(), ::tolower);
                size_t p = head.find("content-length:");
                length = p == std::string::npos ? 0 : std::strtoul(head.c_str() + p + 15, nullptr, 10);
                headEnd += 4;
            }
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + length)
            return in.substr(headEnd, length);
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) die("HTTP connection closed");
        in.append(buf, size_t(n));
    }
}

// A stream client: the upgrade, then server frames (unmasked, never fragmented) off a buffer.
struct Client {
    int fd = -1;
    std::string buf;
    bool seen = false;

    // Appends what is readable; returns false when the connection ended.
    bool fill() {
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        buf.append(tmp, size_t(n));
        return true;
    }

    bool nextFrame(std::string& payload) {
        if (buf.size() < 2) return false;
        auto b = reinterpret_cast<const unsigned char*>(buf.data());
        uint64_t len = b[1] & 0x7f;
        size_t head = 2;
        if (len == 126) {
            if (buf.size() < 4) return false;
            len = (uint64_t(b[2]) << 8) | b[3];
            head = 4;
        } else if (len == 127) {
            if (buf.size() < 10) return false;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
            head = 10;
        }
        if (buf.size() < head + len) return false;
        payload.assign(buf, head, len);
        buf.erase(0, head + len);
        return true;
    }
};

Client openStream(const std::string& path) {
    Client c;
    c.fd = dial();
    sendAll(c.fd, "GET " + path +
                      " HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string in;
    char ch;
    while (in.find("\r\n\r\n") == std::string::npos) {
        if (::recv(c.fd, &ch, 1, 0) != 1) die("upgrade: connection closed");
        in += ch;
    }
    if (in.compare(0, 12, "HTTP/1.1 101") != 0) die("upgrade refused: " + in.substr(0, 40));
    // The first message (status or greeting) proves the client is registered.
    std::string first;
    while (!c.nextFrame(first)) {
        pollfd p{c.fd, POLLIN, 0};
        ::poll(&p, 1, 5000);
        if (!c.fill()) die("stream closed before its first message");
    }
    return c;
}

// Reads frames from every client until done() says so or the time-out passes; onFrame sees each.
void pump(std::vector<Client>& clients, int timeoutMs,
          const std::function<void(size_t, const std::string&)>& onFrame,
          const std::function<bool()>& done) {
    std::vector<pollfd> fds(clients.size());
    int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    std::string payload;
    while (!done()) {
        int64_t left = (deadline - nowNs()) / 1000000;
        if (left <= 0) return;
        for (size_t i = 0; i < clients.size(); ++i) fds[i] = {clients[i].fd, POLLIN, 0};
        if (::poll(fds.data(), fds.size(), int(std::min<int64_t>(left, 100))) <= 0) continue;
        for (size_t i = 0; i < clients.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!clients[i].fill()) die("a stream client was disconnected");
            while (clients[i].nextFrame(payload)) onFrame(i, payload);
        }
    }
}

struct Summary {
    double median, p99, max;
};

Summary summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t p = std::min(v.size() - 1, size_t(double(v.size()) * 0.99));
    return {v[v.size() / 2], v[p], v.back()};
}

std::string connectBody(const std::string& config) {
    return "{\"config_id\":\"" + config + "\"}";
}

void waitStatus(int http, const std::string& status) {
    std::string want = "\"status\":\"" + status + "\"";
    int64_t deadline = nowNs() + 30'000'000'000;
    while (request(http, "GET", "/api/v1/status").find(want) == std::string::npos)
        if (nowNs() > deadline) die("status never became " + status);
}

long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

int runIsc(const std::string& config, const std::string& stampFile, int cycles) {
    int http = dial();
    std::vector<double> gaps;
    int64_t start = nowNs();
    for (int i = 0; i < cycles; ++i) {
        ::unlink(stampFile.c_str());
        request(http, "POST", "/api/v1/connect", connectBody(config));
        std::string want = "\"status\":\"connected\"";
        while (request(http, "GET", "/api/v1/status").find(want) == std::string::npos) {
        }
        int64_t seen = nowNs();
        std::ifstream in(stampFile);
        int64_t printed = 0;
        if (!(in >> printed)) die("the stand-in wrote no stamp");
        gaps.push_back(double(seen - printed) / 1e6);
        request(http, "POST", "/api/v1/disconnect");
        waitStatus(http, "disconnected");
    }
    double secs = double(nowNs() - start) / 1e9;
    Summary s = summarise(gaps);
    std::printf("stand-in prints \"Initialization Sequence Completed\" to GET /status showing "
                "\"connected\" (%d cycles): median %.3f ms, p99 %.3f ms\n",
                cycles, s.median, s.p99);
    std::printf("connect-to-connected and disconnect-to-disconnected cycles (stand-in connects at "
                "once): %.1f per second\n", cycles / secs);
    return 0;
}

int runFanout(const std::string& config, int n, int cycles, int pid) {
    long before = rssKiB(pid);
    std::vector<Client> clients;
    clients.reserve(size_t(n));
    for (int i = 0; i < n; ++i) clients.push_back(openStream("/api/v1/ws"));
    long with = rssKiB(pid);
    int http = dial();
    std::vector<double> lat;

    // Sends the request and times the last client's receipt of the update carrying `first`;
    // then waits (untimed) until every client also has `settled`, so nothing spills over.
    auto step = [&](const std::string& path, const std::string& body, const std::string& first,
                    const std::string& settled) {
        std::string a = "\"status\":\"" + first + "\"", b = "\"status\":\"" + settled + "\"";
        size_t gotFirst = 0, gotSettled = 0;
        std::vector<char> f(clients.size(), 0), s(clients.size(), 0);
        int64_t t0 = nowNs(), last = 0;
        sendAll(http, "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        pump(clients, 30000,
             [&](size_t i, const std::string& m) {
                 if (!f[i] && m.find(a) != std::string::npos) {
                     f[i] = 1;
                     if (++gotFirst == clients.size()) last = nowNs();
                 }
                 if (!s[i] && m.find(b) != std::string::npos) {
                     s[i] = 1;
                     ++gotSettled;
                 }
             },
             [&] { return gotFirst == clients.size() && gotSettled == clients.size(); });
        if (gotSettled != clients.size()) die("not every client received " + settled);
        lat.push_back(double(last - t0) / 1e6);
        // The answer to the request, read after the clients so it costs them nothing.
        char tmp[4096];
        ::recv(http, tmp, sizeof tmp, 0);
    };
    for (int i = 0; i < cycles; ++i) {
        step("/api/v1/connect", connectBody(config), "connecting", "connected");
        step("/api/v1/disconnect", "", "disconnected", "disconnected");
    }
    Summary s = summarise(lat);
    std::printf("%5d status clients: request to last client updated median %.2f ms, p99 %.2f ms, "
                "max %.2f ms (%zu updates)",
                n, s.median, s.p99, s.max, lat.size());
    if (before > 0)
        std::printf("; resident %ld KiB before, %ld KiB with the clients", before, with);
    std::printf("\n");
    for (auto& c : clients) ::close(c.fd);
    ::close(http);
    return 0;
}

int runLogs(const std::string& config, int n, long lines) {
    std::vector<Client> clients;
    for (int i = 0; i < n; ++i) clients.push_back(openStream("/api/v1/logs"));
    int http = dial();
    std::vector<long> got(size_t(n), 0);
    int64_t t0 = nowNs(), last = t0;
    sendAll(http, "POST /api/v1/connect HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                  "Content-Length: " + std::to_string(connectBody(config).size()) + "\r\n\r\n" +
                  connectBody(config));
    // Ends when the last line reached every client, or after a quiet second (lines dropped).
    long total = 0;
    int64_t quietSince = nowNs();
    pump(clients, 120000,
         [&](size_t i, const std::string& m) {
             if (m.find("UDP link remote") == std::string::npos) return;
             ++got[i];
             ++total;
             last = quietSince = nowNs();
         },
         [&] { return total == lines * n || nowNs() - quietSince > 1'000'000'000; });
    double secs = double(last - t0) / 1e9;
    long least = *std::min_element(got.begin(), got.end());
    std::printf("%d log clients, %ld lines printed: %.0f lines/s delivered to each client, "
                "share delivered %.1f%% (least %ld)\n",
                n, lines, double(total) / n / secs, 100.0 * double(total) / double(lines * n), least);
    int h = dial();
    request(h, "POST", "/api/v1/disconnect");
    waitStatus(h, "disconnected");
    for (auto& c : clients) ::close(c.fd);
    ::close(http);
    ::close(h);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() < 2) die("usage: bench_client isc|fanout|logs <port> ...");
    port = std::atoi(a[1].c_str());
    if (a[0] == "isc" && a.size() == 5) return runIsc(a[2], a[3], std::atoi(a[4].c_str()));
    if (a[0] == "fanout" && a.size() == 6)
        return runFanout(a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()),
                         std::atoi(a[5].c_str()));
    if (a[0] == "logs" && a.size() == 5)
        return runLogs(a[2], std::atoi(a[3].c_str()), std::atol(a[4].c_str()));
    die("bad arguments");
}
