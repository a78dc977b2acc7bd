#pragma once
// WebSocket clients for tests. WsClient is a real client on Beast that reads on a thread of its
// own, so a test can wait for the next message with a time limit while it writes. RawWsClient
// does the handshake by hand over a plain socket and then reads nothing unless asked: left
// alone it is a stalled client whose receive window fills up; asked, it returns frames exactly
// as they came over the wire.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zvtest {

using namespace std::chrono_literals;

class WsClient {
  public:
    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to 127.0.0.1:port and completes the handshake for target. Empty on success,
    // otherwise the reason.
    std::string connect(int port, const std::string& target,
                        const std::map<std::string, std::string>& headers = {},
                        std::chrono::milliseconds timeout = 10s);

    // The next message, or nothing when none came within the timeout or the connection ended.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 10s);
    // The next message for which pred holds; earlier ones are consumed.
    std::optional<std::string> nextMatching(const std::function<bool(const std::string&)>& pred,
                                            std::chrono::milliseconds timeout = 10s);
    // Messages received so far and not yet taken.
    size_t pending();

    bool write(const std::string& data, bool binary = false);
    bool closeHandshake();  // sends a close frame
    void drop();            // closes the TCP connection without a word

    // True once reading has failed (the server closed the connection or it broke).
    bool waitEnded(std::chrono::milliseconds timeout = 10s);
    bool ended();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class RawWsClient {
  public:
    // receiveBuffer > 0 sets SO_RCVBUF before connecting, keeping the receive window small.
    explicit RawWsClient(int receiveBuffer = 0);
    ~RawWsClient();
    RawWsClient(const RawWsClient&) = delete;
    RawWsClient& operator=(const RawWsClient&) = delete;

    // Sends a valid upgrade request and reads the answer's head. Empty on "101", else the head
    // (or the reason the exchange failed).
    std::string connect(int port, const std::string& target,
                        std::chrono::milliseconds timeout = 10s);

    struct Frame {
        int opcode = 0;
        bool fin = false;
        bool masked = false;
        std::string payload;
    };
    // One frame as sent; nothing on time-out or end of stream (eof() then tells which).
    std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 10s);
    bool eof() const { return eof_; }

  private:
    bool fill(size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    int receiveBuffer_;
    std::string buf_;
    bool eof_ = false;
};

}  // namespace zvtest
