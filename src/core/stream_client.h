#pragma once
// One open WebSocket connection as the connection manager sees it.
#include <string>

#include "base/error.h"

namespace zv {

class StreamClient {
public:
    virtual ~StreamClient() = default;
    // Sends one text frame. Never overlaps another send on the same connection, and gives up
    // with an error when the write does not complete within the connection's bound.
    virtual Status send(const std::string& text) = 0;
    // Closes the network connection at once (no closing handshake); safe to call twice.
    virtual void close() = 0;
};

}  // namespace zv
