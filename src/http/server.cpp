// The HTTP server: Beast sessions on an io_context, handlers run where their route says, the
// middleware chain (request log, recovery, CORS) around each.
#include <execinfo.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

#include "base/log.h"
#include "http/router.h"

namespace zv::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Go-style duration text: "850ns", "12.3µs", "1.234567ms", "1.5s".
std::string formatDuration(std::chrono::nanoseconds d) {
    // Picks the largest unit the count reaches and keeps the remainder as that unit's fraction,
    // e.g. 1500000ns gives whole 1 and fraction 500000, so "1.5ms", and 12300ns gives "12.3µs".
    int64_t ns = d.count();
    // digits is the fraction's full width for the unit (3 for µs, 6 for ms, 9 for s), so
    // zero-padding restores leading zeros before trailing ones are cut: 1005000ns gives fraction
    // 5000, padded "005000", trimmed "005", so "1.005ms"; a zero fraction adds no dot.
    auto trim = [](int64_t whole, int64_t frac, int digits) {
        std::string s = std::to_string(whole);
        if (frac) {
            std::string f = fmt::format("{:0{}}", frac, digits);
            while (!f.empty() && f.back() == '0') f.pop_back();
            s += "." + f;
        }
        return s;
    };
    // Below one microsecond the count is printed as it is, e.g. "850ns".
    if (ns < 1000) return std::to_string(ns) + "ns";
    if (ns < 1000000) return trim(ns / 1000, ns % 1000, 3) + "µs";
    if (ns < 1000000000) return trim(ns / 1000000, ns % 1000000, 6) + "ms";
    // Seconds are the largest unit, so long durations only grow the whole part, e.g. 90000000000ns
    // gives "90s".
    return trim(ns / 1000000000, ns % 1000000000, 9) + "s";
}

// Decodes "%XY" escapes with hex digits in either case; every other character, '+' included, is
// copied unchanged.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist and be hex, otherwise the '%' is copied literally, so "%zz" or a
        // trailing "%4" stays as sent; "a%2Fb" gives 2*16+15 = 47, the byte '/', so "a/b".
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex(s[i + 1]), l = hex(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                // Skips the two digits just consumed; the loop's increment steps past the '%'.
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

namespace {

// 1 << 20 is 1048576 bytes; a larger body makes the parser fail with body_limit, answered with 413
// in onRead.
constexpr size_t kBodyLimit = 1 << 20;
// Applies while waiting for a whole request; a connection that sends nothing for this long is
// closed without an answer.
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// Evaluated once at start-up: colour sequences are written only when stdout is a terminal, so
// redirected logs carry no escape codes.
const bool kColour = ::isatty(STDOUT_FILENO) == 1;

// The request log's time of day, formatted once per second and thread.
const char* requestLogTime() {
    // Per-thread cache: the text is reformatted only when the second changes, and the returned
    // pointer stays valid for this thread's later calls.
    thread_local std::time_t last = -1;
    thread_local char when[32];
    std::time_t t = std::time(nullptr);
    if (t != last) {
        std::tm tm{};
        localtime_r(&t, &tm);
        // 32 bytes hold the 21-character "YYYY/MM/DD - HH:MM:SS" form and its terminator.
        std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
        last = t;
    }
    return when;
}

void writeRequestLog(int status, std::chrono::nanoseconds took, const std::string& client,
                     const std::string& method, const std::string& target) {
    const char* when = requestLogTime();
    const char* sc = "";
    const char* mc = "";
    const char* reset = "";
    if (kColour) {
        // The status chooses one of four sequences by range (below 300, 300 to 399, 400 to 499,
        // 500 and up), so a 404 gets the third; the method always gets the same one.
        sc = status < 300 ? "\033[97;42m" : status < 400 ? "\033[90;47m" : status < 500 ? "\033[90;43m" : "\033[97;41m";
        mc = "\033[97;44m";
        reset = "\033[0m";
    }
    // Fixed widths keep columns aligned: status right in 3, duration right in 13, client right in
    // 15, method left in 7.
    zv::printf("[ZOLVEK] {} |{} {:>3} {}| {:>13} | {:>15} |{} {:<7} {} {}\n", when, sc, status, reset,
               formatDuration(took), client, mc, method, reset, zv::quote(target));
}

// Builds the whole report in one string and writes it to stderr with a single write call instead
// of piecemeal.
void reportFailure(const std::string& what, const Request& req, Mode mode) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
    std::string text = fmt::format("[Recovery] {} panic recovered:\n{}\n", when, what);
    // Headers are listed only in Debug mode and only when the raw request is known; Authorization,
    // matched case-insensitively, is shown as "*" so credentials never reach the report.
    if (mode == Mode::Debug && req.raw) {
        for (const auto& f : *req.raw) {
            std::string name(f.name_string());
            text += name + ": " + (beast::iequals(name, "Authorization") ? "*" : std::string(f.value())) + "\n";
        }
    }
    // The backtrace is taken while reporting, after the exception has unwound the stack, so the
    // throwing frames are no longer on it; at most 64 frames are kept.
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** syms = ::backtrace_symbols(frames, n);
    // backtrace_symbols may return null; then no frames are added, and free of null does nothing.
    for (int i = 0; syms && i < n; ++i) text += std::string(syms[i]) + "\n";
    ::free(syms);
    ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
}

// Added to every answer the chain produces, including 404, OPTIONS and 500, since failed() strips
// only Content-Type.
void setCors(Response& res) {
    res.setHeader("Access-Control-Allow-Origin", "*");
    res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
}

// Lives in Run's frame, which blocks while the contexts run, so sessions may hold a reference to
// it.
struct Shared {
    Router& router;
    asio::thread_pool& pool;
};

// One per connection; each pending operation captures a shared_ptr, so the session lives exactly
// as long as reads, handler work or writes are outstanding; requests are served one at a time in
// order read, dispatch, write, read again.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {
        beast::error_code ec;
        // On failure remoteIP_ stays empty, and the log and handlers see "".
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            auto addr = ep.address();
            if (addr.is_v6() && addr.to_v6().is_v4_mapped())
                addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
            remoteIP_ = addr.to_string();
        }
    }

    void run() {
        // Starts on the stream's executor, which is the context the listener gave the socket to,
        // so every operation of this connection runs on that one thread.
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->doRead(); });
    }

private:
    void doRead() {
        // A fresh parser per request, since a parser handles one message; the body limit must be
        // set before reading begins.
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        stream_.expires_after(kIdleTimeout);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec) {
        // Ordinary endings such as the peer closing or the idle deadline firing close quietly,
        // without an answer or a log line.
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::eof)
            return close();
        // Oversized body: a JSON 413, then the connection closes because keep is false.
        if (ec == bhttp::error::body_limit) {
            return sendPlain(413, "application/json; charset=utf-8",
                             "{\"error\":\"request body too large\"}", false);
        }
        // Any other parse error gets a plain 400 and closes the connection.
        if (ec) return sendPlain(400, "text/plain; charset=utf-8", "400 Bad Request", false);
        // Clears the read deadline so the handler's time and the write are not cut short by it;
        // the WebSocket session relies on this cleared deadline.
        stream_.expires_never();
        // Takes the message out of the parser; request_ owns it until the next onRead replaces it,
        // which keeps req_.raw valid through the handler.
        request_ = parser_->release();
        dispatchRequest();
    }

    void dispatchRequest() {
        start_ = std::chrono::steady_clock::now();
        std::string target(request_.target());
        size_t q = target.find('?');
        // Reset per request so params, canWait or anything else left from an earlier request on a
        // kept-alive connection cannot carry over.
        req_ = Request{};
        req_.method = std::string(request_.method_string());
        req_.target = target;
        // Only the part before '?' is decoded and matched, e.g. "/a%20b?x=1" gives path "/a b";
        // target keeps the raw form.
        req_.path = percentDecode(std::string_view(target).substr(0, q));
        req_.remoteIP = remoteIP_;
        req_.raw = &request_;

        auto m = shared_.router.match(req_.method, req_.path);
        if (m.kind == Router::Match::Redirect) {
            res_ = Response{};
            // GET gets 301; other methods get 307, which asks the client to repeat the same method
            // and body.
            res_.status = req_.method == "GET" ? 301 : 307;
            std::string loc = m.redirectTo;
            // The original query is carried over, e.g. redirectTo "/x/" with target "/x?page=2"
            // gives "/x/?page=2".
            if (q != std::string::npos) loc += target.substr(q);
            res_.setHeader("Location", loc);
            // Redirects skip the request log.
            return write(false);
        }
        // OPTIONS on a WebSocket path falls through to the normal chain and gets the 204 with CORS
        // headers.
        if (m.kind == Router::Match::WebSocket && req_.method != "OPTIONS") {
            // Logged as 101 at hand-over, whatever the handler's handshake then yields.
            writeRequestLog(101, std::chrono::steady_clock::now() - start_, remoteIP_, req_.method, target);
            // The stream now belongs to the WebSocket handler; this session ends.
            (*m.wsHandler)(std::move(stream_), std::move(request_));
            // With the stream moved out, this session holds no connection and is released once the
            // calling handler returns.
            return;
        }
        req_.params = m.params;
        // NotFound leaves no handler; runChain then answers 404.
        const Handler* handler = m.kind == Router::Match::Route ? m.handler : nullptr;
        // Requests without a handler need no waiting, so they run on the I/O thread.
        Exec exec = handler ? m.exec : Exec::Inline;
        // OPTIONS is answered in runChain without calling the handler, so it never leaves the I/O
        // thread.
        if (req_.method == "OPTIONS") exec = Exec::Inline;

        auto self = shared_from_this();
        // Runs the chain away from the I/O thread, then posts the write back to the connection's
        // executor, since the stream may only be used from its own thread; self keeps the session
        // alive meanwhile.
        auto work = [self, handler] {
            self->runChain(handler);
            asio::post(self->stream_.get_executor(), [self] { self->write(true); });
        };
        switch (exec) {
            case Exec::Inline: runChain(handler); return write(true);
            case Exec::InlineFirst:
                // The first try runs with canWait false; a handler that sets wouldBlock has its
                // answer dropped and runs again on a worker with canWait true, and runChain resets
                // res_ so nothing from the first try remains.
                req_.canWait = false;
                runChain(handler);
                if (!res_.wouldBlock) return write(true);
                req_.canWait = true;
                asio::post(shared_.pool, std::move(work));
                return;
            // Pool requests share the four workers created in Run.
            case Exec::Pool: asio::post(shared_.pool, std::move(work)); return;
            // A detached thread per request, so a long wait holds no pool worker; the captured
            // self keeps the session alive until the write is posted.
            case Exec::Dedicated: std::thread(std::move(work)).detach(); return;
        }
    }

    // Recovery, then CORS, then the handler (or the not-found answer).
    void runChain(const Handler* handler) {
        res_ = Response{};
        try {
            setCors(res_);
            // Preflight: 204 with the CORS headers and no body; write emits no Content-Length for
            // 204.
            if (req_.method == "OPTIONS") {
                res_.status = 204;
                return;
            }
            // No matching route gives the 404 text answer; an unmatched method on a known path is
            // treated the same.
            if (!handler) {
                res_.status = 404;
                res_.setHeader("Content-Type", "text/plain");
                res_.body = "404 page not found";
                return;
            }
            (*handler)(req_, res_);
        } catch (const std::exception& e) {
            // Anything thrown by setCors or the handler turns into a 500 through failed().
            failed(e.what());
        } catch (...) {
            failed("unknown failure");
        }
    }

    // Keeps the 500 minimal: empty body and no Content-Type, so write emits Content-Length 0;
    // other headers, CORS and any the handler set before throwing, stay.
    void failed(const std::string& what) {
        reportFailure(what, req_, shared_.router.mode());
        res_.status = 500;
        res_.body.clear();
        // erase returns the next element, otherwise the iterator steps by one; vector iterators
        // allow it + 1.
        for (auto it = res_.headers.begin(); it != res_.headers.end();)
            it = beast::iequals(it->first, "Content-Type") ? res_.headers.erase(it) : it + 1;
    }

    void write(bool logIt) {
        if (logIt)
            writeRequestLog(res_.status, std::chrono::steady_clock::now() - start_, remoteIP_,
                            req_.method, req_.target);
        // The whole answer in one buffer: one send, one copy in the kernel.
        bool keep = request_.keep_alive();
        // HTTP/1.0 requests are answered as HTTP/1.0; every other version gets HTTP/1.1.
        bool http10 = request_.version() == 10;
        auto status = static_cast<unsigned>(res_.status);
        std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
        out_.clear();
        // Room for the status line and a few headers plus the body; more headers just grow the
        // string.
        out_.reserve(160 + res_.body.size());
        out_.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(status));
        out_.append(" ").append(reason).append("\r\n");
        for (auto& [k, v] : res_.headers) out_.append(k).append(": ").append(v).append("\r\n");
        // 204 and 304 carry no length; every other status states one, even 0, so the client knows
        // where the answer ends on a kept-alive connection.
        if (status != 204 && status != 304)
            out_.append("Content-Length: ").append(std::to_string(res_.body.size())).append("\r\n");
        // Each version's default is written out only when it differs: 1.0 defaults to closing, 1.1
        // to keeping the connection.
        if (http10 && keep) out_.append("Connection: keep-alive\r\n");
        if (!http10 && !keep) out_.append("Connection: close\r\n");
        out_.append("\r\n").append(res_.body);
        // out_ must outlive the write; the next request starts only from this completion, so out_
        // is not touched while in flight.
        asio::async_write(stream_, asio::buffer(out_),
                          [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                              // A failed write or a connection not kept alive ends the session;
                              // otherwise the next request is read.
                              if (ec || !keep) return self->close();
                              self->doRead();
                          });
    }

    // Used only before a request is parsed: no request log, no CORS headers, always HTTP/1.1, and
    // the connection is closed after sending whatever keep says; capturing out keeps the message
    // alive during the write.
    void sendPlain(int status, const char* type, std::string body, bool keep) {
        auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
        out->version(11);
        out->result(static_cast<unsigned>(status));
        out->set(bhttp::field::content_type, type);
        out->body() = std::move(body);
        out->keep_alive(keep);
        out->prepare_payload();
        bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code, size_t) {
            self->close();
        });
    }

    void close() {
        beast::error_code ec;
        // Shuts down the sending side before closing; errors are ignored because the peer may
        // already be gone.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.socket().close(ec);
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    std::string remoteIP_;
    beast::flat_buffer buffer_;
    // Optional so a new parser can be emplaced for each request.
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    BeastRequest request_;
    Request req_;
    Response res_;
    std::chrono::steady_clock::time_point start_;
    // Rebuilt for each answer and reused across requests on this connection.
    std::string out_;  // the answer being written
};

// Accepts on the first context and hands each connection to the next context in turn.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::vector<std::unique_ptr<asio::io_context>>& contexts, tcp::acceptor&& acceptor,
             Shared& shared)
        : contexts_(contexts), acceptor_(std::move(acceptor)), shared_(shared) {}

    void run() { doAccept(); }

private:
    void doAccept() {
        // Round robin: with four contexts, connections go to 0, 1, 2, 3, 0 and so on; the accepted
        // socket is bound to that context, while the acceptor stays on the first.
        auto& ctx = *contexts_[next_++ % contexts_.size()];
        acceptor_.async_accept(ctx.get_executor(), [self = shared_from_this()](
                                                       beast::error_code ec, tcp::socket s) {
            // A failed accept is dropped and accepting continues; only one accept is outstanding
            // at a time.
            if (!ec) std::make_shared<HttpSession>(std::move(s), self->shared_)->run();
            self->doAccept();
        });
    }

    std::vector<std::unique_ptr<asio::io_context>>& contexts_;
    tcp::acceptor acceptor_;
    Shared& shared_;
    size_t next_ = 0;
};

// "host:port", ":port" or "[v6]:port".
bool parseAddress(const std::string& address, std::string& host, unsigned short& port) {
    // The last colon splits off the port, so "[::1]:8080" gives host "::1" after the brackets are
    // stripped, and ":8080" gives an empty host, meaning all addresses.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    try {
        // std::stoi stops at the first non-digit, so "8080x" yields 8080; an empty or non-numeric
        // port throws and is rejected.
        int p = std::stoi(address.substr(colon + 1));
        // Port 0 is accepted and leaves the choice of port to the system.
        if (p < 0 || p > 65535) return false;
        port = static_cast<unsigned short>(p);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

std::string Router::Run(const std::string& address) {
    std::string host;
    unsigned short port = 0;
    if (!parseAddress(address, host, port)) return "listen tcp " + address + ": invalid address";

    // One single-threaded context per thread: a connection lives on one thread, so its
    // operations need no strand and the contexts share no scheduler lock.
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    // The hint 1 tells each context it is run by a single thread.
    for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    asio::io_context& ioc = *contexts[0];
    tcp::acceptor acceptor(ioc);
    beast::error_code ec;
    tcp::endpoint ep;
    // An empty host listens on the IPv6 wildcard, made dual-stack below so IPv4 clients are
    // accepted too.
    if (host.empty()) {
        ep = tcp::endpoint(tcp::v6(), port);
    } else {
        // A literal address is used directly; anything else is looked up as a name and the first
        // result is used.
        auto addr = asio::ip::make_address(host, ec);
        if (ec) {
            // A name: resolve it once.
            tcp::resolver resolver(ioc);
            auto results = resolver.resolve(host, std::to_string(port), ec);
            if (ec || results.empty()) return "listen tcp " + address + ": lookup " + host + ": no such host";
            ep = *results.begin();
        } else {
            ep = tcp::endpoint(addr, port);
        }
    }
    // Reads ec by reference, so the message is that of the step that just failed.
    auto fail = [&](const char* op) { return "listen tcp " + address + ": " + op + ": " + ec.message(); };
    acceptor.open(ep.protocol(), ec);
    if (ec && host.empty()) {  // no IPv6 on this machine: every IPv4 address
        ep = tcp::endpoint(tcp::v4(), port);
        acceptor.open(ep.protocol(), ec);
    }
    if (ec) return fail("socket");
    if (ep.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted server bind while old connections linger; failures of these options are
    // ignored.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");

    // Four workers shared by Pool routes and InlineFirst retries.
    asio::thread_pool pool(4);
    Shared shared{*this, pool};
    // The pending accept holds the listener's shared_ptr, which keeps it alive after this
    // statement.
    std::make_shared<Listener>(contexts, std::move(acceptor), shared)->run();

    // Contexts without connections yet must not return from run().
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    // Work guards keep every context's run() from returning while it has nothing to do.
    for (auto& c : contexts) guards.push_back(asio::make_work_guard(*c));
    std::vector<std::thread> threads;
    // Contexts 1 to n-1 each get a thread; context 0, which also accepts, runs on the calling
    // thread.
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([&, i] { contexts[i]->run(); });
    ioc.run();
    // Threads and the pool are joined before returning, so Shared and the contexts outlive the
    // work that refers to them.
    for (auto& t : threads) t.join();
    pool.join();
    return "server stopped";
}

}  // namespace zv::http
