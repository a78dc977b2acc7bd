// The desktop client's view, with a real browser: headless Chromium loads a page from another
// origin on loopback that reads the status with fetch, posts a connect (a preflighted JSON
// request) and listens on both streams; the page posts what it received back to the server it
// came from.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "streams_fixture.h"

using namespace zvtest;

namespace {

// Checked with access before the browser test runs; the test is skipped when it is not executable.
const char* kChromium = "/usr/bin/chromium";

// Serves one page and takes the page's report: the page's own origin.
class PageServer {
  public:
    // Binds a port chosen by the system on loopback, learns it with getsockname and starts the
    // thread that answers, so the port is known before the page URL is built.
    explicit PageServer(std::string page) : page_(std::move(page)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token st) { serve(st); });
    }
    // Stopping the thread before closing the socket keeps serve from polling a closed descriptor;
    // the 100 ms poll bounds how long join waits.
    ~PageServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Copies the report under the lock because the serving thread writes it.
    std::optional<std::string> report() {
        std::lock_guard l(mu_);
        return report_;
    }

  private:
    // Connections are handled one at a time and each is closed after one answer.
    void serve(std::stop_token st) {
        while (!st.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) answer(c);
        }
    }
    // Reads until the headers and Content-Length bytes of body have arrived, the peer closes, or
    // five seconds pass without data.
    void answer(int c) {
        std::string in;
        char buf[8192];
        size_t headEnd = std::string::npos, need = 0;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            if (headEnd == std::string::npos &&
                (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
                std::string head = in.substr(0, headEnd);
                // The head is lowercased so the header is found in any case; 15 is the length of
                // "content-length:", and stoul skips the spaces that follow, so "Content-Length:
                // 42" waits for 42 body bytes.
                for (auto& ch : head)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t cl = head.find("content-length:");
                need = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 15));
            }
            // headEnd + 4 skips the blank line that ends the headers.
            if (headEnd != std::string::npos && in.size() >= headEnd + 4 + need) break;
        }
        // Any other request, such as a favicon fetch, gets an empty 404.
        std::string status = "404 Not Found", type = "text/plain", body;
        if (in.rfind("GET /page.html ", 0) == 0) {
            status = "200 OK";
            type = "text/html; charset=utf-8";
            body = page_;
        } else if (in.rfind("POST /report ", 0) == 0 && headEnd != std::string::npos) {
            std::lock_guard l(mu_);
            // A later report would replace an earlier one; the body is everything after the
            // headers.
            report_ = in.substr(headEnd + 4);
            status = "204 No Content";
        }
        std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
    std::mutex mu_;
    std::optional<std::string> report_;
};

// The page comes from the page server's port, so every request to the service is cross-origin, and
// the JSON content type makes the connect preflighted. Each stream's promise resolves on its first
// message, so the status is fetched only after both streams have spoken. The report is sent once:
// when the connect is answered, two connected updates and the completion log line are in, or on an
// error, or after 40 s.
std::string pageFor(int servicePort) {
    return R"(<!doctype html><html><body><script>
const base = "127.0.0.1:)" +
           std::to_string(servicePort) + R"(";
const out = {statusCode: 0, statusBody: "", connect: "", ws: [], logs: [], errors: []};
let sent = false;
function report() {
  if (sent) return;
  sent = true;
  fetch("/report", {method: "POST", body: JSON.stringify(out)});
}
function complete() {
  return out.connect !== "" &&
         out.ws.filter(m => m.includes('"status":"connected"')).length >= 2 &&
         out.logs.some(m => m.includes("Initialization Sequence Completed"));
}
function listen(path, list) {
  return new Promise((resolve, reject) => {
    const s = new WebSocket("ws://" + base + path);
    s.onmessage = e => { list.push(e.data); resolve(); if (complete()) report(); };
    s.onerror = () => reject(new Error("stream " + path + " failed"));
  });
}
(async () => {
  try {
    await Promise.all([listen("/api/v1/ws", out.ws), listen("/api/v1/logs", out.logs)]);
    const st = await fetch("http://" + base + "/api/v1/status");
    out.statusCode = st.status;
    out.statusBody = await st.text();
    const r = await fetch("http://" + base + "/api/v1/connect", {
      method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify({config_id: "up"})});
    out.connect = r.status + " " + await r.text();
    if (complete()) report();
  } catch (e) {
    out.errors.push(String(e));
    report();
  }
})();
setTimeout(() => { out.errors.push("gave up waiting"); report(); }, 40000);
</script></body></html>
)";
}

// Headless Chromium in a process group of its own, with a fresh profile in the test's directory.
class Browser {
  public:
    // All argv and envp pointers are made before fork, into strings that outlive execve. The child
    // gets only HOME and PATH, a process group of its own and chromium.log for its output, and
    // exits with 127 if execve fails.
    Browser(const std::string& dir, const std::string& url) {
        std::vector<std::string> args{kChromium,
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-quic",
                                      "--no-first-run",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--user-data-dir=" + dir + "/profile",
                                      url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::string home = "HOME=" + dir, path = "PATH=/usr/bin:/bin";
        std::vector<char*> envp{home.data(), path.data(), nullptr};
        std::string log = dir + "/chromium.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(kChromium, argv.data(), envp.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    // pid_ stays at or below 0 when fork failed. SIGTERM goes to the whole group, with SIGKILL and
    // a blocking reap if the browser has not exited within 5 s.
    ~Browser() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        if (!waitFor([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::kill(-pid_, SIGKILL);  // helpers the browser left behind
    }

  private:
    pid_t pid_ = -1;
};

TEST_F(StreamsService, BrowserOnAnotherOriginUsesTheApiAndBothStreams) {
    if (::access(kChromium, X_OK) != 0)
        GTEST_SKIP() << kChromium << " is not installed (scripts/setup installs it)";
    // The extra first line holds angle brackets to show how they are encoded in the log stream.
    start({{"up", "out browser <sees> this\n" + kUp}});
    PageServer page(pageFor(svc->port()));
    TempDir browserDir;
    Browser browser(browserDir.path(),
                    "http://127.0.0.1:" + std::to_string(page.port()) + "/page.html");

    // The 60 s wait exceeds the page's own 40 s limit, so a running page always reports; otherwise
    // the browser log is shown.
    ASSERT_TRUE(waitFor([&] { return page.report().has_value(); }, 60s))
        << "no report from the page; browser log:\n"
        << readFile(browserDir / "chromium.log");
    auto r = boost::json::parse(*page.report()).as_object();
    auto list = [&](const char* key) {
        std::vector<std::string> v;
        for (const auto& e : r.at(key).as_array()) v.emplace_back(e.as_string());
        return v;
    };
    EXPECT_TRUE(list("errors").empty()) << *page.report();
    EXPECT_EQ(r.at("statusCode").as_int64(), 200);
    EXPECT_EQ(r.at("statusBody").as_string(), R"({"status":{"status":"disconnected"}})");
    EXPECT_EQ(r.at("connect").as_string(), R"(200 {"message":"Connection started"})");

    auto ws = list("ws");
    ASSERT_FALSE(ws.empty());
    EXPECT_EQ(ws[0], kFirstStatus);
    std::vector<std::string> statuses;
    // The first message is compared whole; later ones are reduced to their status.
    for (size_t i = 1; i < ws.size(); ++i) statuses.push_back(statusOf(ws[i]));
    // The two connected updates are the ones complete() waits for.
    EXPECT_EQ(statuses, (std::vector<std::string>{"connecting", "connected", "connected"}));

    auto logs = list("logs");
    ASSERT_GE(logs.size(), 2u);
    EXPECT_TRUE(std::regex_match(logs[0], kGreeting)) << logs[0];
    EXPECT_TRUE(std::regex_match(
        logs[1], std::regex(R"(\{"level":"info","message":"browser \\u003csees\\u003e this",)"
                            R"("timestamp":"[^"]+","data":null\}\n)")))
        << logs[1];

    // The connect went through a preflight, answered by the cross-origin middleware.
    EXPECT_TRUE(std::regex_search(svc->stdoutText(),
                                  std::regex(R"(\| 204 \|[^\n]*OPTIONS +"/api/v1/connect")")))
        << svc->stdoutText();
}

}  // namespace
