// The status stream (/ws) and the log stream (/logs). Each handler answers the handshake,
// registers the connection, sends the first message and then discards what the client sends
// until its connection ends, when it removes the connection again.
#include <boost/beast/core/error.hpp>
#include <memory>
#include <thread>

#include "app/application.h"
#include "base/log.h"
#include "http/websocket_session.h"

namespace zv {

namespace beast = boost::beast;

void application::handleWebSocket(beast::tcp_stream&& stream, http::BeastRequest&& req) {
    auto session = std::make_shared<http::WebSocketSession>(std::move(stream));
    OpenVPNService* svc = OVPNService.get();
    session->accept(
        std::move(req),
        [session, svc] {
            // Reading the state waits on mu, which a state-machine step holds while its own
            // broadcast waits on the I/O threads: so not on an I/O thread.
            std::thread([session, svc] {
                size_t total = svc->addClient(session);
                zv::printf("WebSocket: new client connected, total clients: {}\n", total);
                (void)session->send(
                    statusMessageText(svc->GetStatus()));  // a failure shows in the read
                session->startReading([session, svc](const beast::error_code& ec) {
                    zv::logf("WebSocket: read error (client likely disconnected): {}",
                             ec.message());
                    size_t left = svc->removeClientCount(session);
                    session->close();
                    zv::printf("WebSocket: client disconnected, remaining clients: {}\n", left);
                });
            }).detach();
        },
        [](const beast::error_code& ec) { zv::logf("WebSocket upgrade error: {}", ec.message()); });
}

void application::handleLogSocket(beast::tcp_stream&& stream, http::BeastRequest&& req) {
    auto session = std::make_shared<http::WebSocketSession>(std::move(stream));
    OpenVPNService* svc = OVPNService.get();
    session->accept(
        std::move(req),
        [session, svc] {
            // Queued before the registration, so the greeting always goes out first. Not awaited:
            // this runs on the connection's I/O thread, and a failed greeting shows in the read.
            session->startSend(logMessageText(greetingMessage()));
            svc->addLogClient(session);
            session->startReading(
                [session, svc](const beast::error_code&) { svc->removeLogClient(session); });
        },
        [](const beast::error_code& ec) {
            zv::logf("LogSocket upgrade error: {}\r\n", ec.message());
        });
}

}  // namespace zv
