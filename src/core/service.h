#pragma once
// The connection manager: persisted state and configuration store, the connection state
// machine, OpenVPN supervision, the status and log streams and the kill-switch policy.
// Methods are split across files by concern: service.cpp (constructor), store.cpp, fsm.cpp,
// process.cpp, streams.cpp, killswitch_policy.cpp.
//
// Lock order: mu before killSwitchStateMu, vpnInterfaceMu, ClientsMu, LogClientsMu and the
// KillSwitchService lock; none of the small locks is held while mu is taken or while another
// small lock is taken.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "core/stream_client.h"
#include "core/types.h"
#include "firewall/killswitch.h"

namespace zv {

struct ChildProcess;  // core/process.h
struct OpenVPNServiceTestPeer;  // defined by unit tests that reach private state

struct ServiceOptions {
    PFPaths pfPaths;                  // where the kill-switch controller keeps its files
    bool startTasks = true;           // false lets unit tests drive handleEvent directly
};

class OpenVPNService {
public:
    OpenVPNService(std::string stateFile, std::string configsDir, std::string openVPNPath,
                   std::string logsFile, ServiceOptions options = {});
    ~OpenVPNService();
    OpenVPNService(const OpenVPNService&) = delete;
    OpenVPNService& operator=(const OpenVPNService&) = delete;

    // Configuration store (store.cpp).
    Status AddConfig(std::string id, const std::string& name, const std::string& content);
    std::vector<VPNConfig> ListConfigs();
    Result<VPNConfig> GetConfig(const std::string& id);
    Status DeleteConfig(const std::string& id);
    ConnectionState GetStatus();
    // The same without waiting: nothing while a state-machine step holds the lock.
    std::optional<ConnectionState> TryGetStatus();

    // Public operations of the state machine (fsm.cpp): check, queue, return.
    Status Connect(const std::string& configID);
    Status Switch(const std::string& configID);
    Status Disconnect();
    Status CancelConnection();
    Status Stop();

    // Streams (streams.cpp). The HTTP layer registers and removes connections.
    size_t addClient(std::shared_ptr<StreamClient> c);     // returns the new count
    size_t removeClientCount(const std::shared_ptr<StreamClient>& c);  // removes, returns count left
    void addLogClient(std::shared_ptr<StreamClient> c);
    void removeClient(const std::shared_ptr<StreamClient>& c);
    void removeLogClient(const std::shared_ptr<StreamClient>& c);
    void broadcastStateUnsafe();            // requires mu (write)
    void broadcastKillSwitchActivated();    // requires mu (write)
    void StartWebSocketLogger(std::stop_token stop);

    // Kill-switch policy (killswitch_policy.cpp).
    bool GetKillSwitchState();
    Status EnableKillSwitch();
    Status DisableKillSwitch();
    bool IsKillSwitchFirewallActive();
    Status DisableFirewallRules();
    bool IsKillSwitchHookTokenValid(const std::string& token) const;
    Status HandleKillSwitchUp();
    Status HandleKillSwitchDown();

    // State machine internals, public so unit tests can drive single steps.
    void fsmLoop(std::stop_token stop);
    void handleEvent(const fsmEvent& ev);
    void sendEvent(fsmEvent ev);  // waits while the queue is full

    // Exposed for tests.
    KillSwitchService& killSwitch() { return *killSwitchService; }
    Channel<Message>& logQueue() { return logChan; }
    Channel<fsmEvent>& eventQueue() { return events; }
    void setConnectTimeout(std::chrono::milliseconds d);   // 30 s unless a test shortens it
    void setStatusForTest(const ConnectionStatus& status);  // reaches rows no request leads to

private:
    friend struct OpenVPNServiceTestPeer;

    // store.cpp
    Status saveState();  // requires mu (write)
    void loadState();

    // fsm.cpp
    void setStatusUnsafe(const ConnectionStatus& status, const std::string& lastErr);
    // The current status, read under mu (takes it).
    ConnectionStatus currentStatus();
    void handleEventInDisconnected(const fsmEvent& ev);
    void handleEventInConnecting(const fsmEvent& ev);
    void handleEventInConnected(const fsmEvent& ev);
    void handleEventInDisconnecting(const fsmEvent& ev);
    void handleEventInError(const fsmEvent& ev);
    void startAttemptUnsafe(const VPNConfig& cfg);  // shared tail of actions A and S

    // process.cpp
    Status startOpenVPN(const VPNConfig& cfg);  // requires mu (write)
    void stopOpenVPNUnsafe();                   // requires mu (write)
    void monitorOutput(std::stop_token connectionCtx, int fd, std::string source, int64_t pid,
                       int wakeFd);
    void monitorProcess(std::stop_token connectionCtx, std::shared_ptr<ChildProcess> child,
                        int64_t pid);
    void timeoutTask(std::stop_token connectionCtx, int64_t pid);

    // killswitch_policy.cpp
    void enableMacOSKillSwitchUnsafe();                                       // requires mu
    void disableKillSwitchOnUserDisconnectUnsafe(const std::string& reason);  // requires mu

    std::shared_mutex mu;  // guards state and the process fields
    ServiceState state;    // guarded by mu
    const std::string stateFile;

    // Process fields, guarded by mu (process.cpp).
    std::shared_ptr<ChildProcess> process;
    std::shared_ptr<std::stop_source> processCancel;
    std::shared_ptr<std::stop_source> connectionCtx;  // cancelling it also cancels processCancel
    // Derives the process context from connectionCtx (forwards its cancellation).
    std::unique_ptr<std::stop_callback<std::function<void()>>> processContextLink;
    struct ProcessTask {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;  // set as the body returns
    };
    std::vector<ProcessTask> processTasks;  // tasks of started processes; finished ones are
                                            // joined at the next start, the rest by ~OpenVPNService
    std::atomic<int64_t> connectTimeoutMs{30000};  // read by each start's time-out task
    void spawnProcessTask(std::function<void()> body);  // requires mu (write)

    Channel<Message> logChan{100};
    Channel<ConnectionStatus> statusChan{10};   // created, never used
    Channel<ConnectionStatus> timeoutChan{10};  // created, never used
    Channel<fsmEvent> events{50};
    std::stop_source done;

    std::shared_mutex ClientsMu;
    std::set<std::shared_ptr<StreamClient>> Clients;  // guarded by ClientsMu
    std::shared_mutex LogClientsMu;
    std::set<std::shared_ptr<StreamClient>> LogClients;  // guarded by LogClientsMu

    const std::string logsFile;  // kept for reference only
    std::unique_ptr<KillSwitchService> killSwitchService;

    std::shared_mutex killSwitchStateMu;
    bool killSwitchState = false;  // guarded by killSwitchStateMu

    // Hook settings: never given values, so the hook endpoints accept no call.
    const std::string killSwitchHookToken;
    const std::string killSwitchHookUpPath, killSwitchHookDownPath, killSwitchHookBaseURL,
        killSwitchHookLogPath;

    std::shared_mutex vpnInterfaceMu;
    std::string vpnInterfaceName;  // guarded by vpnInterfaceMu

    // Long-lived tasks; declared last so they stop before the fields they use go away.
    std::jthread loggerTask;
    std::jthread fsmTask;
};

// Stream message texts (streams.cpp): one compact JSON object and a line feed each.
std::string statusMessageText(const ConnectionState& s);                      // first status
std::string stateUpdateText(const ConnectionState& s, const Timestamp& updated);
std::string killSwitchActivatedText();
std::string logMessageText(const Message& m);
Message greetingMessage();  // the log stream's first message, stamped now

std::unique_ptr<OpenVPNService> NewOpenVPNService(std::string stateFile, std::string configsDir,
                                                  std::string openVPNPath, std::string logsFile,
                                                  ServiceOptions options = {});

}  // namespace zv
