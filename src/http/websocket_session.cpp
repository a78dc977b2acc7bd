#include "http/websocket_session.h"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace zv::http {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
const char* kClosedMessage = "use of closed network connection";
}

WebSocketSession::WebSocketSession(beast::tcp_stream&& stream, std::chrono::milliseconds writeBound)
    : ws_(std::move(stream)), bound_(writeBound) {
    // A whole message goes out as one frame, however long it is.
    ws_.auto_fragment(false);
    ws_.text(true);
}

void WebSocketSession::accept(BeastRequest req, std::function<void()> onOpen,
                              ErrorHandler onError) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), req = std::move(req),
                                        onOpen = std::move(onOpen),
                                        onError = std::move(onError)]() mutable {
        // The HTTP server cleared the stream's deadline; the handshake has no time limit.
        beast::get_lowest_layer(self->ws_).expires_never();
        self->req_ = std::move(req);
        self->ws_.async_accept(self->req_, [self, onOpen = std::move(onOpen),
                                            onError = std::move(onError)](beast::error_code ec) {
            self->req_ = {};
            if (ec) {
                self->closeOnExecutor();
                return onError(ec);
            }
            onOpen();
        });
    });
}

void WebSocketSession::startReading(ErrorHandler onEnd) {
    asio::dispatch(ws_.get_executor(),
                   [self = shared_from_this(), onEnd = std::move(onEnd)]() mutable {
                       self->onReadEnd_ = std::move(onEnd);
                       self->doRead();
                   });
}

void WebSocketSession::doRead() {
    ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
            auto onEnd = std::move(self->onReadEnd_);
            self->onReadEnd_ = nullptr;
            if (onEnd) onEnd(ec);
            return;
        }
        self->readBuf_.consume(self->readBuf_.size());  // listeners only: what they send is dropped
        self->doRead();
    });
}

Status WebSocketSession::send(const std::string& text) {
    return startSend(text)();
}

std::function<Status()> WebSocketSession::startSend(const std::string& text) {
    if (closed_.load()) return [] { return Status(Error(kClosedMessage)); };
    auto done = std::make_shared<std::promise<Status>>();
    std::shared_future<Status> result = done->get_future().share();
    auto deadline = std::chrono::steady_clock::now() + bound_;
    asio::post(ws_.get_executor(), [self = shared_from_this(), p = Pending{text, done}]() mutable {
        self->enqueue(std::move(p));
    });
    return [self = shared_from_this(), result, deadline]() -> Status {
        if (result.wait_until(deadline) != std::future_status::ready) {
            // A client that stopped reading: give up on it rather than wait any longer.
            self->close();
            return Error(fmt::format("write did not complete within {}ms", self->bound_.count()));
        }
        return result.get();
    };
}

void WebSocketSession::enqueue(Pending p) {
    if (socketClosed_) {
        p.done->set_value(Error(kClosedMessage));
        return;
    }
    queue_.push_back(std::move(p));
    if (!writing_) doWrite();
}

void WebSocketSession::doWrite() {
    writing_ = true;
    // The deque keeps the front element in place while later sends are appended.
    ws_.async_write(
        asio::buffer(queue_.front().text),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onWrite(ec); });
}

void WebSocketSession::onWrite(const beast::error_code& ec) {
    Pending done = std::move(queue_.front());
    queue_.pop_front();
    writing_ = false;
    if (ec) {
        done.done->set_value(Error(ec.message()));
        closeOnExecutor();
        return;
    }
    done.done->set_value(std::nullopt);
    if (!queue_.empty()) doWrite();
}

void WebSocketSession::close() {
    closed_.store(true);
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->closeOnExecutor(); });
}

void WebSocketSession::closeOnExecutor() {
    closed_.store(true);
    if (socketClosed_) return;
    socketClosed_ = true;
    // Closing the socket aborts the read and the write in flight; their handlers still run.
    beast::get_lowest_layer(ws_).close();
    failQueued(kClosedMessage);
}

void WebSocketSession::failQueued(const std::string& why) {
    // The write in flight (the front) is completed by its own handler.
    size_t first = writing_ ? 1 : 0;
    while (queue_.size() > first) {
        queue_.back().done->set_value(Error(why));
        queue_.pop_back();
    }
}

}  // namespace zv::http
