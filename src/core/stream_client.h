#pragma once
// One open WebSocket connection as the connection manager sees it.
#include <functional>
#include <string>

#include "base/error.h"

namespace zv {

class StreamClient {
public:
    virtual ~StreamClient() = default;
    // Sends one text frame. Never overlaps another send on the same connection, and gives up
    // with an error when the write does not complete within the connection's bound.
    virtual Status send(const std::string& text) = 0;
    // Starts one send and returns at once; calling the result waits for its outcome (within the
    // same bound). Lets a broadcast start every client's write before waiting on any of them.
    virtual std::function<Status()> startSend(const std::string& text) {
        Status result = send(text);
        return [result] { return result; };
    }
    // Closes the network connection at once (no closing handshake); safe to call twice.
    virtual void close() = 0;
};

}  // namespace zv
