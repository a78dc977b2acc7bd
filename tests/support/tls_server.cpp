/*
 * A local HTTPS server for tests: the constructor makes a fresh CA and server certificate with the
 * openssl command line, listens on an ephemeral loopback port and starts an accept thread that
 * spawns one thread per connection. Each connection does a TLS handshake, reads one HTTP request,
 * records it and replies with a canned answer chosen by region for /users paths or by exact path,
 * else 404; a delay can hold the reply and cutOff truncates the body. The destructor sets
 * stopping_, shuts open sockets, wakes waits and the accept, then joins every thread.
 */
#include "tls_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdlib>
#include <stdexcept>

#include "testutil.h"

namespace zvtest {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Runs through the shell with output discarded and throws on any non-zero result.
void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + cmd);
}

// A CA and a server certificate signed by it, both on P-256 keys (quick to make).
void makeCertificates(const std::string& dir, const std::string& altNames) {
    const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + newKey + " -keyout '" + dir + "/ca.key' -out '" + dir +
        "/ca.pem' -days 2 -subj '/CN=Zolvek Test CA'"
        " -addext 'basicConstraints=critical,CA:TRUE' -addext "
        "'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req " + newKey + " -keyout '" + dir + "/server.key' -out '" + dir +
        "/server.csr' -subj '/CN=zolvek-test-server'");
    // altNames goes verbatim into subjectAltName, in OpenSSL's extension syntax.
    writeFile(dir + "/server.ext", "subjectAltName=" + altNames +
                                       "\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    run("openssl x509 -req -in '" + dir + "/server.csr' -CA '" + dir + "/ca.pem' -CAkey '" + dir +
        "/ca.key' -CAcreateserial -out '" + dir + "/server.pem' -days 2 -extfile '" + dir +
        "/server.ext'");
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '+' becomes a space and %XX a byte when two hex digits follow; anything else is kept, so
// "a+b%2Fc" gives "a b/c" and a trailing "%4" stays as it is.
std::string formDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Splits on '&' and returns the first pair whose decoded name matches; a bare name and an absent
// one both give "". The <= test lets a final empty segment be checked, and start = size + 1 ends
// the loop.
std::string formValue(const std::string& query, const std::string& name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t eq = pair.find('=');
        if (formDecode(pair.substr(0, eq)) == name)
            return eq == std::string::npos ? "" : formDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return "";
}

// Keeps the Asio types out of the header.
struct TlsServer::Impl {
    asio::io_context ioc;
    ssl::context ctx{ssl::context::tls_server};
    tcp::acceptor acceptor{ioc};
};

TlsServer::TlsServer(const std::string& dir, Options opts) : impl_(std::make_unique<Impl>()) {
    makeCertificates(dir, opts.altNames);
    caFile_ = dir + "/ca.pem";
    certFile_ = dir + "/server.pem";
    keyFile_ = dir + "/server.key";
    impl_->ctx.use_certificate_chain_file(certFile_);
    impl_->ctx.use_private_key_file(keyFile_, ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Bound to port 0, so the assigned port is read back here.
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, once port_ and the acceptor are ready.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // Shutting down open sockets wakes connection threads blocked in a handshake or read; the
        // notify wakes those waiting out a delay.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    stopCv_.notify_all();
    {
        // Wake the blocking accept with a connection of our own.
        boost::system::error_code ec;
        // A connection error is ignored; acceptLoop only needs to return from accept to see
        // stopping_.
        tcp::socket s(impl_->ioc);
        s.connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
            ec);
    }
    acceptor_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard lock(mu_);
        // Joined outside the lock because each serve takes mu_ before it ends.
        conns.swap(connections_);
    }
    for (auto& t : conns) t.join();
}

std::string TlsServer::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/api/v2";
}

void TlsServer::answerPath(const std::string& path, CannedAnswer a) {
    std::lock_guard lock(mu_);
    byPath_[path] = std::move(a);
}

void TlsServer::answerRegion(const std::string& regionId, CannedAnswer a) {
    std::lock_guard lock(mu_);
    byRegion_[regionId] = std::move(a);
}

std::vector<RecordedRequest> TlsServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

size_t TlsServer::requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

CannedAnswer TlsServer::answerFor(const std::string& path, const std::string& query) const {
    std::lock_guard lock(mu_);
    // A region answer applies only to paths ending in /users whose regionId value has one;
    // otherwise the exact path is looked up, else 404.
    if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/users") == 0) {
        auto it = byRegion_.find(formValue(query, "regionId"));
        if (it != byRegion_.end()) return it->second;
    }
    auto it = byPath_.find(path);
    if (it != byPath_.end()) return it->second;
    return CannedAnswer{404, R"({"error":"not found"})"};
}

void TlsServer::acceptLoop() {
    for (;;) {
        tcp::socket sock(impl_->ioc);
        boost::system::error_code ec;
        impl_->acceptor.accept(sock, ec);
        // Holding mu_ from here makes the stopping_ check and the list updates one step against
        // the destructor, so no thread is added after it swapped the list.
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (ec) continue;
        // The socket is released to a raw fd so the destructor can shut it down; serve rebuilds a
        // socket from it.
        int fd = sock.release(ec);
        if (ec) continue;
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void TlsServer::serve(int fd) {
    boost::system::error_code ec;
    {
        ssl::stream<tcp::socket> stream(tcp::socket(impl_->ioc, tcp::v4(), fd), impl_->ctx);
        stream.handshake(ssl::stream_base::server, ec);
        if (ec) {
            // A failed handshake is counted, and nothing is read or recorded.
            ++handshakeFailures_;
        } else {
            boost::beast::flat_buffer buffer;
            bhttp::request<bhttp::string_body> req;
            bhttp::read(stream, buffer, req, ec);
            if (!ec) {
                std::string target(req.target());
                size_t q = target.find('?');
                RecordedRequest rec;
                rec.method = std::string(req.method_string());
                rec.path = target.substr(0, q);
                rec.query = q == std::string::npos ? "" : target.substr(q + 1);
                auto tok = req.find("X-Auth-Token");
                rec.hasToken = tok != req.end();
                if (rec.hasToken) rec.token = std::string(tok->value());
                // answerFor takes mu_ itself, so it runs before the lock below.
                CannedAnswer a = answerFor(rec.path, rec.query);
                {
                    std::unique_lock lock(mu_);
                    requests_.push_back(rec);
                    // The request is recorded before the delay, so requests() sees it while the
                    // reply is held; stopping_ ends the wait early.
                    stopCv_.wait_for(lock, a.delay, [this] { return stopping_; });
                }
                // Content-Length claims 100 bytes more than are sent, so the client sees a short
                // body; the reason text is always OK.
                if (a.cutOff) {
                    std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                                       " OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(a.body.size() + 100) + "\r\n\r\n" + a.body;
                    asio::write(stream, asio::buffer(head), ec);
                    // Closed without a TLS close_notify: the body is simply cut off.
                } else {
                    bhttp::response<bhttp::string_body> res;
                    res.version(11);
                    res.result(static_cast<unsigned>(a.status));
                    res.set(bhttp::field::content_type, "application/json");
                    res.keep_alive(false);
                    res.body() = a.body;
                    // Sets Content-Length; keep_alive(false) adds Connection: close, and a TLS
                    // close_notify follows a good write.
                    res.prepare_payload();
                    bhttp::write(stream, res, ec);
                    if (!ec) stream.shutdown(ec);
                }
            }
        }
        // Removing fd while the stream still holds it keeps the destructor from shutting down a
        // descriptor number that may already be reused.
        std::lock_guard lock(mu_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        // The socket closes when the stream goes out of scope, after fd left the list.
    }
}

}  // namespace zvtest
