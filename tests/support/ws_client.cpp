/*
 * Implements two WebSocket test clients over loopback. WsClient drives Beast on an io_context:
 * connect runs the handshake on the caller's thread, then hands the context to a private I/O
 * thread that reads in a loop and queues each message under a mutex for next and nextMatching to
 * take. write, closeHandshake and drop post their work to that thread and wait for its result, so
 * the stream is only touched from one thread once connected. RawWsClient uses a blocking socket,
 * writes the upgrade request itself, and parses frames from a byte buffer only when readFrame is
 * called.
 */
#include "ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace zvtest {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// State shared between the caller and the I/O thread; messages and ended are the only fields read
// from both, and only under mu.
struct WsClient::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer buf;
    std::thread thread;
    // Held from connect until destruction so that io.run() on the I/O thread keeps running even
    // when no operation is queued.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> messages;  // guarded by mu
    bool ended = false;                // guarded by mu

    // Re-arms itself after each successful read, so exactly one read is outstanding until the
    // first error. That error (including the abort caused by closing the socket) sets ended, and
    // waiters are notified either way.
    void doRead() {
        ws.async_read(buf, [this](beast::error_code ec, size_t) {
            std::lock_guard lock(mu);
            if (ec) {
                ended = true;
            } else {
                messages.push_back(beast::buffers_to_string(buf.data()));
                // Emptying the buffer keeps one message from being prefixed to the next.
                buf.consume(buf.size());
            }
            cv.notify_all();
            if (!ec) doRead();
        });
    }

    // Runs f on the I/O thread and waits for the status it reports.
    bool onIo(std::function<void(std::function<void(bool)>)> f) {
        // The promise is shared so that it outlives this call if the posted work finishes after
        // the 10s wait has given up.
        auto p = std::make_shared<std::promise<bool>>();
        auto fut = p->get_future();
        asio::post(io, [f = std::move(f), p] { f([p](bool ok) { p->set_value(ok); }); });
        // False on time-out as well as on failure. fut.get() is only reached when the future is
        // ready.
        return fut.wait_for(10s) == std::future_status::ready && fut.get();
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    auto closeSocket = [this] {
        beast::error_code ec;
        beast::get_lowest_layer(impl_->ws).socket().close(ec);
    };
    // With the I/O thread running, the socket is closed on that thread rather than here, so it
    // never races with the read in progress.
    if (impl_->thread.joinable()) {
        // Closing aborts the read (and any write), after which run() runs out of work.
        asio::post(impl_->io, closeSocket);
        impl_->work.reset();
        impl_->thread.join();
    } else {
        // No I/O thread, because connect failed or was never called: the socket is closed
        // directly, and the context is restarted and run briefly so that queued handlers can
        // complete.
        closeSocket();
        impl_->io.restart();
        impl_->io.run_for(1s);
    }
}

std::string WsClient::connect(int port, const std::string& target,
                              const std::map<std::string, std::string>& headers,
                              std::chrono::milliseconds timeout) {
    auto& ws = impl_->ws;
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws).socket().connect(ep, ec);
    if (ec) return "connect: " + ec.message();
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string result = "handshake timed out";
    bool done = false;
    // The handler captures done and result by reference; it only runs inside the run_for below.
    ws.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](beast::error_code hec) {
        done = true;
        result = hec ? "handshake: " + hec.message() : "";
    });
    // Drives the connect handshake on the calling thread. Without a work guard yet, run_for
    // returns as soon as the handshake completes, or when the timeout expires.
    impl_->io.run_for(timeout);
    // done still false means the timeout expired first, so result keeps its "handshake timed out"
    // text.
    if (!done) return result;
    if (!result.empty()) return result;
    // run_for left the context stopped, and it must be restarted before it can run again on the
    // new thread.
    impl_->io.restart();
    impl_->work.emplace(impl_->io.get_executor());
    // The first read is queued before the thread starts, so no message is missed.
    impl_->doRead();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return "";
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    return nextMatching([](const std::string&) { return true; }, timeout);
}

std::optional<std::string> WsClient::nextMatching(
    const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(impl_->mu);
    for (;;) {
        // Messages that fail pred are discarded, not put back, so a later call never sees them.
        while (!impl_->messages.empty()) {
            std::string m = std::move(impl_->messages.front());
            impl_->messages.pop_front();
            if (pred(m)) return m;
        }
        // Queued messages are drained before ended is checked, so messages that arrived before the
        // connection closed are still returned.
        if (impl_->ended) return std::nullopt;
        // A wake-up at the deadline that finds a new message loops once more, so that message is
        // still examined.
        if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
            impl_->messages.empty())
            return std::nullopt;
    }
}

size_t WsClient::pending() {
    std::lock_guard lock(impl_->mu);
    return impl_->messages.size();
}

bool WsClient::write(const std::string& data, bool binary) {
    // Without the I/O thread (not connected, or connect failed), nothing is sent.
    if (!impl_->thread.joinable()) return false;
    // async_write needs the bytes until it completes, so the copy is shared with the completion
    // handler and lives until then.
    auto copy = std::make_shared<std::string>(data);
    return impl_->onIo([this, copy, binary](std::function<void(bool)> done) {
        // The message type is set for each write, so a binary write does not affect the next text
        // write.
        impl_->ws.binary(binary);
        impl_->ws.async_write(asio::buffer(*copy),
                              [copy, done](beast::error_code ec, size_t) { done(!ec); });
    });
}

bool WsClient::closeHandshake() {
    if (!impl_->thread.joinable()) return false;
    return impl_->onIo([this](std::function<void(bool)> done) {
        impl_->ws.async_close(websocket::close_code::normal,
                              [done](beast::error_code ec) { done(!ec); });
    });
}

// The read in progress then fails, which sets ended; this does not wait for that.
void WsClient::drop() {
    if (!impl_->thread.joinable()) return;
    impl_->onIo([this](std::function<void(bool)> done) {
        beast::error_code ec;
        beast::get_lowest_layer(impl_->ws).socket().close(ec);
        done(true);
    });
}

bool WsClient::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    // Returns false if the connection is still open when the timeout expires.
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->ended; });
}

bool WsClient::ended() {
    std::lock_guard lock(impl_->mu);
    return impl_->ended;
}

// ---- RawWsClient

RawWsClient::RawWsClient(int receiveBuffer) : receiveBuffer_(receiveBuffer) {}

// fd_ stays -1 if connect never created a socket.
RawWsClient::~RawWsClient() {
    if (fd_ >= 0) ::close(fd_);
}

std::string RawWsClient::connect(int port, const std::string& target,
                                 std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return "socket failed";
    // Must happen before connect, because the window size is fixed during the TCP handshake.
    if (receiveBuffer_ > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // MSG_NOSIGNAL makes a peer that has already closed produce an error rather than SIGPIPE. A
    // short send counts as failure.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return "send failed";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    // Each round asks fill for at least one more byte than is buffered, until the blank line
    // ending the head shows up.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill(buf_.size() + 1, deadline)) return "no answer: " + buf_;
    std::string head = buf_.substr(0, end + 4);
    // Bytes after the head stay in buf_, because frames sent right after the 101 may have arrived
    // in the same read.
    buf_.erase(0, end + 4);
    // A prefix check: rfind with position 0 only matches at the start.
    return head.rfind("HTTP/1.1 101 ", 0) == 0 ? "" : head;
}

bool RawWsClient::fill(size_t n, std::chrono::steady_clock::time_point deadline) {
    char chunk[65536];
    while (buf_.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // A poll time-out or error just loops; the deadline check above ends the wait.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        // recv returning 0 (orderly close) or an error both count as end of stream.
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

std::optional<RawWsClient::Frame> RawWsClient::readFrame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Nothing is removed from buf_ until a whole frame is present, so a time-out leaves partial
    // bytes for the next call.
    if (!fill(2, deadline)) return std::nullopt;
    auto byte = [&](size_t i) { return static_cast<unsigned char>(buf_[i]); };
    Frame f;
    f.fin = byte(0) & 0x80;
    f.opcode = byte(0) & 0x0F;
    f.masked = byte(1) & 0x80;
    uint64_t len = byte(1) & 0x7F;
    size_t head = 2;
    // Length code 126 means a 16-bit length follows and 127 means a 64-bit one, both big-endian.
    // Example: bytes 0x7E 0x01 0x00 give len 256 and head 4.
    if (len >= 126) {
        size_t extra = len == 126 ? 2 : 8;
        if (!fill(2 + extra, deadline)) return std::nullopt;
        len = 0;
        for (size_t i = 0; i < extra; ++i) len = (len << 8) | byte(2 + i);
        head += extra;
    }
    // A masked frame carries a 4-byte key between the length and the payload.
    if (f.masked) head += 4;
    if (!fill(head + len, deadline)) return std::nullopt;
    f.payload = buf_.substr(head, len);
    if (f.masked)
        for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= buf_[head - 4 + i % 4];
    buf_.erase(0, head + len);
    return f;
}

}  // namespace zvtest
