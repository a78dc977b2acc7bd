// The status and log streams: the two client registries, the broadcasts of the state machine
// and the log-stream task. Registry locks are held only to copy, add or remove connections,
// never while a message is being sent.
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/service.h"

namespace zv {

namespace {

using ClientList = std::vector<std::shared_ptr<StreamClient>>;

ClientList snapshot(std::shared_mutex& m, const std::set<std::shared_ptr<StreamClient>>& clients) {
    std::shared_lock lock(m);
    return ClientList(clients.begin(), clients.end());
}

// Starts the write to every client before waiting on any, so one slow client costs the others
// nothing; the outcomes come back in list order.
std::vector<Status> sendToAll(const ClientList& clients, const std::string& text) {
    std::vector<std::function<Status()>> waits;
    waits.reserve(clients.size());
    for (const auto& c : clients) waits.push_back(c->startSend(text));
    std::vector<Status> results;
    results.reserve(clients.size());
    for (auto& w : waits) results.push_back(w());
    return results;
}

}  // namespace

std::string statusMessageText(const ConnectionState& s) {
    JsonWriter w;
    w.beginObject().key("data");
    writeJson(w, s);
    w.member("type", "status").endObject();
    return w.take() + "\n";
}

std::string stateUpdateText(const ConnectionState& s, const Timestamp& updated) {
    JsonWriter w;
    w.beginObject().member("type", "state_update").key("state");
    writeJson(w, s);
    w.key("updated").time(updated).endObject();
    return w.take() + "\n";
}

std::string killSwitchActivatedText() {
    JsonWriter w;
    w.beginObject().member("type", "killswitch_activated").endObject();
    return w.take() + "\n";
}

std::string logMessageText(const Message& m) {
    JsonWriter w;
    writeJson(w, m);
    return w.take() + "\n";
}

Message greetingMessage() {
    return Message{"info", "handshake happened successfully", now()};
}

size_t OpenVPNService::addClient(std::shared_ptr<StreamClient> c) {
    std::unique_lock lock(ClientsMu);
    Clients.insert(std::move(c));
    return Clients.size();
}

size_t OpenVPNService::removeClientCount(const std::shared_ptr<StreamClient>& c) {
    std::unique_lock lock(ClientsMu);
    Clients.erase(c);
    return Clients.size();
}

void OpenVPNService::addLogClient(std::shared_ptr<StreamClient> c) {
    std::unique_lock lock(LogClientsMu);
    LogClients.insert(std::move(c));
}

// close() only starts the shutdown of the socket, so it is cheap enough to run under the lock.
void OpenVPNService::removeClient(const std::shared_ptr<StreamClient>& c) {
    std::unique_lock lock(ClientsMu);
    Clients.erase(c);
    c->close();
}

void OpenVPNService::removeLogClient(const std::shared_ptr<StreamClient>& c) {
    std::unique_lock lock(LogClientsMu);
    LogClients.erase(c);
    c->close();
}

void OpenVPNService::broadcastStateUnsafe() {
    std::string text = stateUpdateText(state.CurrentState, state.LastUpdated);
    ClientList clients = snapshot(ClientsMu, Clients);
    zv::printf("broadcastStateUnsafe: broadcasting status={}, lastError={} to {} clients\n",
               state.CurrentState.Status, zv::quote(state.CurrentState.LastError), clients.size());
    std::vector<Status> results = sendToAll(clients, text);
    for (size_t i = 0; i < clients.size(); ++i) {
        if (results[i]) {
            zv::printf("broadcastStateUnsafe: WebSocket write error to client: {}\n",
                       results[i]->message());
            removeClient(clients[i]);
        } else {
            zv::printf("broadcastStateUnsafe: successfully sent to client\n");
        }
    }
}

void OpenVPNService::broadcastKillSwitchActivated() {
    zv::printf("broadcastKillSwitchActivated: entering function\n");
    ClientList clients = snapshot(ClientsMu, Clients);
    zv::printf("broadcastKillSwitchActivated: found {} clients to notify\n", clients.size());
    std::vector<Status> results = sendToAll(clients, killSwitchActivatedText());
    for (size_t i = 0; i < clients.size(); ++i) {
        if (results[i]) {
            zv::printf("broadcastKillSwitchActivated: WebSocket write error: {}\n",
                       results[i]->message());
            removeClient(clients[i]);
        } else {
            zv::printf("broadcastKillSwitchActivated: successfully sent to client\n");
        }
    }
    zv::printf("broadcastKillSwitchActivated: done, notified {} clients\n", clients.size());
}

// The sends of a message start before those of the messages ahead of it are awaited, so every
// client's connection stays busy while the task waits; per client the order is kept (one write
// in flight, the rest queued behind it). At most kLogMessagesInFlight messages are outstanding.
void OpenVPNService::StartWebSocketLogger(std::stop_token stop) {
    constexpr size_t kLogMessagesInFlight = 32;
    struct Sent {
        ClientList clients;
        std::vector<std::function<Status()>> waits;
    };
    std::deque<Sent> inFlight;
    // Clients this task removed while their later messages were still queued: those fail too,
    // and one report per client is enough.
    std::set<std::shared_ptr<StreamClient>> removed;

    auto settleOldest = [&] {
        Sent& s = inFlight.front();
        for (size_t i = 0; i < s.clients.size(); ++i) {
            Status r = s.waits[i]();
            if (!r || removed.contains(s.clients[i])) continue;
            zv::logf("WebSocket write error: {}", r->message());
            removeLogClient(s.clients[i]);
            removed.insert(s.clients[i]);
        }
        inFlight.pop_front();
        if (inFlight.empty()) removed.clear();
    };

    for (;;) {
        std::optional<Message> msg = inFlight.empty() ? logChan.receive(stop) : logChan.try_receive();
        if (!msg) {
            if (inFlight.empty()) return;  // stop requested
            settleOldest();
            continue;
        }
        ClientList clients = snapshot(LogClientsMu, LogClients);
        if (clients.empty()) continue;
        std::string text = logMessageText(*msg);
        Sent sent{std::move(clients), {}};
        sent.waits.reserve(sent.clients.size());
        for (const auto& c : sent.clients) sent.waits.push_back(c->startSend(text));
        inFlight.push_back(std::move(sent));
        if (inFlight.size() >= kLogMessagesInFlight) settleOldest();
    }
}

}  // namespace zv
