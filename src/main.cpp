// Process entry: banner, maintenance modes, wiring, the server task and the signal wait.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/application.h"
#include "app/install_dir.h"
#include "base/log.h"
#include "base/path.h"

namespace {

// Self-pipe: the handler writes the signal number as one byte and the main thread blocks reading
// it.
int gSignalPipe[2] = {-1, -1};

void onSignal(int sig) {
    unsigned char b = static_cast<unsigned char>(sig);
    // write is async-signal-safe; the write end is non-blocking, so the handler never blocks and a
    // byte that does not fit is dropped.
    ssize_t ignored = ::write(gSignalPipe[1], &b, 1);  // a full pipe already holds a signal
    (void)ignored;
}

// Subscribes SIGINT and SIGTERM to a queue of one.
void subscribeSignals() {
    // If the pipe cannot be made, no handler is installed and the signals keep their default
    // action.
    if (::pipe(gSignalPipe) != 0) return;
    ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

int waitSignal() {
    unsigned char b = 0;
    // Retries reads interrupted by a signal; the byte read is the signal number.
    while (::read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    return b;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        default: return "signal";
    }
}

// Every stream client holds a descriptor; macOS starts daemons with a soft limit of 256.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    // Raises the soft limit to the hard one, capped at OPEN_MAX where that is defined, replacing
    // an unlimited hard limit.
    rlim_t want = lim.rlim_max;
#ifdef OPEN_MAX
    if (want == RLIM_INFINITY || want > OPEN_MAX) want = OPEN_MAX;
#endif
    // Never lowers an existing soft limit.
    if (want <= lim.rlim_cur) return;
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string listenAddress() {
    const char* v = std::getenv("ZOLVEK_LISTEN_ADDRESS");
    // An empty variable counts as unset; the default listens on loopback only.
    return (v && *v) ? v : "127.0.0.1:8090";
}

void runService(zv::application& app) {
    raiseOpenFileLimit();
    std::string installDir = zv::getProgramInstallDir();
    std::string stateFile = zv::joinPath({installDir, "..", "configs", "service_state.json"});
    std::string configsDir = zv::joinPath({installDir, "..", "configs"});
    std::string openVPNPath = zv::joinPath({installDir, "zolvek-openvpn"});
    std::string logsFile = "/var/log/zolvek/service.out.log";
    zv::printf("ovpn path: {}\r\n", openVPNPath);

    zv::ServiceOptions options;
    options.pfPaths = zv::pfPathsFromEnvironment();
    app.setupOpenVPNService(stateFile, configsDir, openVPNPath, logsFile, options);

    // The startup import runs detached, so the server starts without waiting for it.
    std::thread([&app] { zv::runStartupImport(app); }).detach();

    subscribeSignals();

    std::string address = listenAddress();
    // Run returns only on failure, so the process leaves with status 1; _exit skips destructors of
    // objects other threads still use.
    std::thread([&app, address] {
        zv::printf("Starting Zolvek service on {}\n", address);
        std::string err = app.Server->Run(address);
        zv::printf("Server error: {}\n", err);
        ::_exit(1);
    }).detach();

    // Blocks until the first SIGINT or SIGTERM arrives.
    int sig = waitSignal();
    zv::printf("Received signal {}, shutting down gracefully...\n", signalName(sig));
    zv::printf("Service stopped\n");
    // Nothing is stopped: OpenVPN and loaded pf rules stay as they are.
    ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    zv::recordStartupPaths();
    std::string bar(40, '=');
    zv::printf("{}\nVPN Service starting - BUILD 2026-01-18-A\n{}\n", bar, bar);

    // Configuration is loaded before the mode argument is checked, even for install and uninstall.
    zv::application app(zv::LoadConfig());

    // install and uninstall only print a message and exit with status 0; any other argument starts
    // the service.
    if (argc > 1) {
        std::string mode = argv[1];
        if (mode == "install") {
            zv::printf("Installing macOS daemon...\nInstallation not implemented for macOS yet\n");
            return 0;
        }
        if (mode == "uninstall") {
            zv::printf("Uninstalling macOS daemon...\nUninstallation not implemented for macOS yet\n");
            return 0;
        }
    }
    zv::initCatalogueClient();
    runService(app);
    return 0;
}
