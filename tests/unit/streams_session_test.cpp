// The server side of one WebSocket connection, against real clients over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "http/websocket_session.h"
#include "testutil.h"
#include "ws_client.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using zv::http::WebSocketSession;

// Accepts connections on a strand each, reads one request and hands the stream over to a
// WebSocketSession, as the service's HTTP server does. Two I/O threads.
class SessionServer {
  public:
    // Binding to port 0 lets the system pick a free loopback port, which port() reads back. The
    // work guard keeps io_.run() from returning while no handler is pending, so both I/O threads
    // stay up between connections. io_ is declared before acceptor_ and work_, so it is built
    // before they use it.
    explicit SessionServer(std::chrono::milliseconds bound = WebSocketSession::kDefaultWriteBound)
        : bound_(bound),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          work_(io_.get_executor()) {
        doAccept();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Dropping the guard and stopping the context makes run() return on both threads, so the joins
    // finish; handlers still pending are abandoned.
    ~SessionServer() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    int port() const { return acceptor_.local_endpoint().port(); }

    // The session of the next connection whose handshake succeeded.
    std::shared_ptr<WebSocketSession> nextOpen() {
        // Sessions come out in the order their handshakes completed. After 10 seconds with none,
        // nullptr is returned, and each test catches that with ASSERT_TRUE.
        std::unique_lock l(mu_);
        cv_.wait_for(l, 10s, [&] { return !opened_.empty(); });
        if (opened_.empty()) return nullptr;
        auto s = opened_.front();
        opened_.erase(opened_.begin());
        return s;
    }
    std::vector<std::string> handshakeErrors() {
        std::lock_guard l(mu_);
        return errors_;
    }
    int opens() {
        std::lock_guard l(mu_);
        return opens_;
    }

  private:
    void doAccept() {
        // Each accepted socket is bound to a strand of its own, so the handlers of one connection
        // never run at the same time on the two I/O threads.
        acceptor_.async_accept(asio::make_strand(io_), [this](beast::error_code ec, tcp::socket s) {
            if (ec) return;
            // The stream, buffer and request live in shared_ptrs captured by the read handler, so
            // they outlive this accept handler, which returns before the read completes.
            auto stream = std::make_shared<beast::tcp_stream>(std::move(s));
            auto buf = std::make_shared<beast::flat_buffer>();
            auto req = std::make_shared<zv::http::BeastRequest>();
            beast::http::async_read(
                *stream, *buf, *req, [this, stream, buf, req](beast::error_code rec, size_t) {
                    if (rec) return;
                    // The session takes over the stream, leaving *stream moved-from. The session
                    // is kept alive by the open callback's capture and then by opened_.
                    auto session = std::make_shared<WebSocketSession>(std::move(*stream), bound_);
                    session->accept(
                        std::move(*req),
                        [this, session] {
                            std::lock_guard l(mu_);
                            ++opens_;
                            opened_.push_back(session);
                            cv_.notify_all();
                        },
                        [this](const beast::error_code& e) {
                            std::lock_guard l(mu_);
                            errors_.push_back(e.message());
                        });
                });
            // The next accept is armed without waiting for this connection's request. After an
            // accept error, such as when the context stops, the early return ends the chain.
            doAccept();
        });
    }

    std::chrono::milliseconds bound_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::shared_ptr<WebSocketSession>> opened_;
    std::vector<std::string> errors_;
    int opens_ = 0;
};

// A nullopt from send means success. Frames from the server must be unmasked, with fin set, and
// carry opcode 1 (text). The 200001-byte message must still arrive as a single frame.
TEST(WebSocketSession, EachMessageIsOneUnmaskedTextFrame) {
    SessionServer server;
    zvtest::RawWsClient client;
    ASSERT_EQ(client.connect(server.port(), "/ws"), "");
    auto session = server.nextOpen();
    ASSERT_TRUE(session);

    const std::string small = "{\"type\":\"killswitch_activated\"}\n";
    const std::string big = std::string(200000, 'x') + "\n";  // far beyond any write buffer
    EXPECT_EQ(session->send(small), std::nullopt);
    EXPECT_EQ(session->send(big), std::nullopt);
    for (const std::string* want : {&small, &big}) {
        auto f = client.readFrame();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->opcode, 1);
        EXPECT_TRUE(f->fin);
        EXPECT_FALSE(f->masked);
        EXPECT_EQ(f->payload, *want);
    }
}

// The senders are joined when the block ends, so every send has returned before failures is read.
// 200 messages of about 3 kB each are sent.
TEST(WebSocketSession, SendsFromManyThreadsNeverInterleave) {
    SessionServer server;
    zvtest::WsClient client;
    ASSERT_EQ(client.connect(server.port(), "/ws"), "");
    auto session = server.nextOpen();
    ASSERT_TRUE(session);

    constexpr int kThreads = 4, kEach = 50;
    std::atomic<int> failures{0};
    {
        std::vector<std::jthread> senders;
        for (int t = 0; t < kThreads; ++t)
            senders.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i)
                    if (session->send(std::to_string(t) + ":" + std::to_string(i) +
                                      std::string(3000, '.') + "\n"))
                        ++failures;
            });
    }
    EXPECT_EQ(failures.load(), 0);
    // Messages from different threads may interleave in any order, but each thread's own messages
    // must arrive whole and in sequence. nextOf[t] holds the index expected next from thread t.
    int nextOf[kThreads] = {};
    for (int n = 0; n < kThreads * kEach; ++n) {
        auto m = client.next();
        ASSERT_TRUE(m.has_value()) << "after " << n;
        // For a message such as "2:7...", t is 2, and the check expects nextOf[2] to be 7 before
        // it goes up to 8.
        int t = std::stoi(m->substr(0, m->find(':')));
        ASSERT_EQ(*m, std::to_string(t) + ":" + std::to_string(nextOf[t]++) +
                          std::string(3000, '.') + "\n");
    }
}

TEST(WebSocketSession, FramesFromTheClientAreDiscarded) {
    SessionServer server;
    zvtest::WsClient client;
    ASSERT_EQ(client.connect(server.port(), "/ws"), "");
    auto session = server.nextOpen();
    ASSERT_TRUE(session);
    std::promise<std::string> ended;
    // The callback reports why reading ended. It must not fire while the client only sends data
    // frames; it fires only once the client closes.
    session->startReading([&](const beast::error_code& ec) { ended.set_value(ec.message()); });
    auto endedFuture = ended.get_future();

    ASSERT_TRUE(client.write("{\"type\":\"connect\"}"));
    ASSERT_TRUE(client.write(std::string("\x00\x01\x02", 3), true));
    EXPECT_EQ(session->send("still here\n"), std::nullopt);
    EXPECT_EQ(client.next(), "still here\n");
    // Both client frames were taken in without ending the read loop, and the session can still
    // send.
    EXPECT_EQ(endedFuture.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(client.closeHandshake());
    ASSERT_EQ(endedFuture.wait_for(10s), std::future_status::ready);
    // The close handshake from the client ends reading with websocket::error::closed.
    EXPECT_EQ(endedFuture.get(), beast::error_code(beast::websocket::error::closed).message());
}

TEST(WebSocketSession, CloseDropsTheConnectionWithoutHandshake) {
    SessionServer server;
    zvtest::RawWsClient client;
    ASSERT_EQ(client.connect(server.port(), "/logs"), "");
    auto session = server.nextOpen();
    ASSERT_TRUE(session);
    std::promise<void> ended;
    session->startReading([&](const beast::error_code&) { ended.set_value(); });

    // close() drops the TCP connection without sending a close frame, and it also ends the read
    // loop started above.
    session->close();
    session->close();                              // twice is harmless
    EXPECT_FALSE(client.readFrame().has_value());  // no close frame, just the end of the stream
    EXPECT_TRUE(client.eof());
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
    // A send after close fails at once with an error rather than being queued.
    auto st = session->send("late\n");
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->message(), "use of closed network connection");
}

TEST(WebSocketSession, StalledClientFailsTheWriteWithinTheBound) {
    // The write bound is 200 ms, and the client is built with 4096 and never reads. Sends of 64
    // KiB chunks, at most 2000 of them (about 131 MB), go on until the first failure. That
    // failure's message names the bound.
    SessionServer server(200ms);
    zvtest::RawWsClient stalled(4096);  // never reads
    ASSERT_EQ(stalled.connect(server.port(), "/ws"), "");
    auto session = server.nextOpen();
    ASSERT_TRUE(session);

    const std::string chunk(64 * 1024, 'y');
    zv::Status failed;
    for (int i = 0; i < 2000 && !failed; ++i) failed = session->send(chunk);
    ASSERT_TRUE(failed.has_value()) << "the receive window never filled";
    EXPECT_EQ(failed->message(), "write did not complete within 200ms");

    // The connection is gone: later sends fail at once and the client sees the end.
    auto again = session->send("x\n");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->message(), "use of closed network connection");
    // Frames that were buffered before the drop are drained until the stream ends.
    while (stalled.readFrame().has_value()) {
    }
    EXPECT_TRUE(stalled.eof());
}

// A plain GET has no upgrade headers and a request with no key is malformed, so both get 400.
// Version 8 gets 426.
TEST(WebSocketSession, InvalidHandshakeIsRefusedWithHttpError) {
    SessionServer server;
    const std::string head = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string up = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"plain GET", head + "\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"no key", head + up + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"old version",
         head + up +
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         "HTTP/1.1 426 Upgrade Required\r\n"},
    };
    for (const auto& c : cases) {
        std::string answer = zvtest::rawExchange(server.port(), c.request);
        EXPECT_EQ(answer.substr(0, c.status.size()), c.status) << c.name << ": " << answer;
    }
    // Each refusal also reaches the failure callback on an I/O thread, possibly after the client
    // has read the answer. So the test polls until three errors are recorded, and no session ever
    // opens.
    EXPECT_TRUE(zvtest::waitFor([&] { return server.handshakeErrors().size() == 3; }));
    EXPECT_EQ(server.opens(), 0);
}

}  // namespace
