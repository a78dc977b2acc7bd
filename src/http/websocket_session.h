#pragma once
// One server-side WebSocket connection on Beast. Every operation of a connection runs on the
// executor of the stream it was built from (one thread); at most one write is in flight, and
// sends from other threads queue behind it. A send that does not complete within the bound
// counts as failed and closes the connection, so a client that stops reading cannot hold up
// the sender for longer than that.
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/stream_client.h"
#include "http/types.h"

namespace zv::http {

class WebSocketSession : public StreamClient,
                         public std::enable_shared_from_this<WebSocketSession> {
  public:
    static constexpr std::chrono::milliseconds kDefaultWriteBound{5000};
    using ErrorHandler = std::function<void(const boost::beast::error_code&)>;

    explicit WebSocketSession(boost::beast::tcp_stream&& stream,
                              std::chrono::milliseconds writeBound = kDefaultWriteBound);

    // Answers the upgrade request. On success onOpen runs on the executor; on failure Beast has
    // already answered with an HTTP error and onError runs with its reason. Any origin is
    // accepted; no subprotocol, no compression, no handshake time limit.
    void accept(BeastRequest req, std::function<void()> onOpen, ErrorHandler onError);

    // Reads and discards frames until a read fails; onEnd then runs on the executor with that error.
    void startReading(ErrorHandler onEnd);

    // Must not be waited on from an I/O thread: the write needs its executor to make progress.
    Status send(const std::string& text) override;
    std::function<Status()> startSend(const std::string& text) override;
    // Closes the TCP connection without a closing handshake; pending sends fail. Idempotent.
    void close() override;

  private:
    struct Pending {
        std::string text;
        std::shared_ptr<std::promise<Status>> done;
    };

    void enqueue(Pending p);
    void doWrite();
    void onWrite(const boost::beast::error_code& ec);
    void doRead();
    void closeOnExecutor();
    void failQueued(const std::string& why);

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    const std::chrono::milliseconds bound_;
    std::atomic<bool> closed_{false};  // set by close() from any thread; sends then fail at once

    // Executor only.
    BeastRequest req_;
    boost::beast::flat_buffer readBuf_;
    ErrorHandler onReadEnd_;
    std::deque<Pending> queue_;  // front is the write in flight while writing_
    bool writing_ = false;
    bool socketClosed_ = false;
};

}  // namespace zv::http
