#pragma once
// The running OpenVPN child as the supervision tasks share it, and the POSIX plumbing around it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv {

// One spawned child. kill() and reap() share a lock so that a pid is never signalled after it
// was reaped (and possibly reused by an unrelated process).
struct ChildProcess {
    pid_t pid = -1;

    // SIGKILL unless already reaped; a failure (already gone) is ignored.
    void kill();
    // Waits for the end and reaps; Error for anything but exit status 0.
    Status reap();
    // True once kill() was called: its end is a stop's doing, not news for the state machine.
    bool killedByUs();

    // Bound to the process context: a cancellation sends SIGKILL.
    std::optional<std::stop_callback<std::function<void()>>> killOnCancel;

private:
    std::mutex mu;
    bool reaped = false;  // guarded by mu
    bool killed = false;  // guarded by mu
};

// A pipe pair; both ends close-on-exec. -1 for a closed end.
struct PipeFds {
    int rd = -1;
    int wr = -1;
};
Result<PipeFds> makePipe();
void closeFd(int& fd);

// Spawns program with argv, standard input /dev/null, standard output and standard error on
// the write ends given; the caller closes its copies of the write ends afterwards.
Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                         int stdoutFd, int stderrFd);

// Wakes the output readers of one start when its connection context is cancelled, so that a
// reader never stays blocked on a pipe kept open by someone else (say, a grandchild).
struct ReaderWake {
    PipeFds fds;
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
    ~ReaderWake();
};

// What one output line asks of the state machine.
struct LineSignals {
    bool SIGTERM_ = false, processExiting = false, closingDCO = false, initComplete = false,
         connectionReset = false, SIGUSR1Restart = false;
    bool goingDown() const {
        return SIGTERM_ || processExiting || closingDCO || connectionReset || SIGUSR1Restart;
    }
};
LineSignals lineSignals(std::string_view line);
const char* lineLevel(std::string_view line);
// The word after the first word "device" in an "Opened utun device" line; empty if none.
std::string capturedInterface(std::string_view line);

}  // namespace zv
