#pragma once
// What a handler sees of a request and fills in for its answer.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zv::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
    std::string method;
    std::string target;  // path with query, as sent
    std::string path;    // decoded path
    std::map<std::string, std::string> params;  // route parameters such as "id"
    std::string remoteIP;  // the connection's peer address, without port
    const BeastRequest* raw = nullptr;
    // False on the I/O thread: a handler that would have to wait sets Response::wouldBlock
    // instead, and is run again on a worker.
    bool canWait = true;

    std::string header(const std::string& name) const;  // first value, "" when absent
    const std::string& body() const { return raw->body(); }
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool wouldBlock = false;

    void setHeader(const std::string& name, const std::string& value);
    // A JSON answer: status, "application/json; charset=utf-8", the compact object as given.
    void json(int status, std::string body);
};

using Handler = std::function<void(const Request&, Response&)>;

// A WebSocket route takes over the connection: it gets the stream and the upgrade request and
// owns both from then on (it answers the handshake, or its failure, itself).
using WebSocketHandler = std::function<void(boost::beast::tcp_stream&& stream, BeastRequest&& req)>;

}  // namespace zv::http
