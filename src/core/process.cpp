// OpenVPN supervision: start and stop the child, read its two output streams, wait for its end
// and enforce the connection time-out. Start and stop run on the state-machine task with mu
// held for writing; the tasks they start never take mu.
#include "core/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "base/log.h"
#include "core/service.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace zv {

namespace {

// 1 MiB. A line that fills the whole buffer with no newline ends reading with a scan error.
constexpr size_t kLineBuffer = 1 << 20;  // a line and its line end must fit

// Lowercases the first letter of the strerror text so it reads well after a prefix. For example
// "No such file or directory" becomes "no such file or directory", while a text whose first two
// letters are both capitals keeps its case.
std::string errnoText(int err) {
    std::string s = ::strerror(err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// strsignal may return null, and then the text is "signal N". The first letter is lowercased here
// even for an all-capital name.
std::string signalName(int sig) {
    const char* d = ::strsignal(sig);
    std::string s = d ? d : fmt::format("signal {}", sig);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Each event carries the pid of the start that sent it.
fsmEvent processEvent(fsmEventType type, int64_t pid, std::optional<Error> err = std::nullopt,
                      std::string reason = "") {
    fsmEvent ev;
    ev.Type = type;
    ev.Err = std::move(err);
    ev.Reason = std::move(reason);
    ev.ProcessID = pid;
    return ev;
}

// The same six characters as isspace in the C locale, but with no locale lookup and no signed-char
// pitfalls.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// ---- child process --------------------------------------------------------------------------

void ChildProcess::kill() {
    std::lock_guard l(mu);
    // Set even when the child is already reaped, so killedByUs still marks the end as a stop's
    // doing.
    killed = true;
    // The return value of ::kill is ignored; a child that is already gone is not an error here.
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
}

bool ChildProcess::killedByUs() {
    std::lock_guard l(mu);
    return killed;
}

Status ChildProcess::reap() {
    // Wait without reaping first, so kill() can never hit a pid that was already released.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused yet. This wait runs without
    // mu, so kill() can still get in while the child is alive.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        // When waiting fails, reaped is still set, so that kill() stops signalling a pid this code
        // no longer tracks.
        int err = errno;
        std::lock_guard l(mu);
        reaped = true;
        return Error(fmt::format("wait: {}", errnoText(err)));
    }
    // Releasing the pid and setting reaped happen together under mu, so kill() runs either before
    // the release or sees reaped.
    std::lock_guard l(mu);
    int st = 0;
    pid_t r;
    do r = ::waitpid(pid, &st, 0);
    while (r < 0 && errno == EINTR);
    reaped = true;
    if (r < 0) return Error(fmt::format("wait: {}", errnoText(errno)));
    // Exit 0 is success, exit 3 gives "exit status 3", and a SIGKILL end gives "signal: " plus the
    // lowercased signal name.
    if (WIFEXITED(st)) {
        if (WEXITSTATUS(st) == 0) return std::nullopt;
        return Error(fmt::format("exit status {}", WEXITSTATUS(st)));
    }
    if (WIFSIGNALED(st)) return Error(fmt::format("signal: {}", signalName(WTERMSIG(st))));
    return Error("wait: unexpected status");
}

// Leaves fd at -1, so a second call on the same variable closes nothing; the cleanup paths in
// startOpenVPN rely on this.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Both ends are close-on-exec, so a spawned child gets only the descriptors that spawnChild dup2s
// onto 1 and 2, because a dup2 target does not keep the flag.
Result<PipeFds> makePipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error(errnoText(errno));
#else
    // No pipe2 here; other threads may spawn in the gap, a risk only until fcntl below.
    if (::pipe(fds) != 0) return Error(errnoText(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    return PipeFds{fds[0], fds[1]};
}

Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& args,
                         int stdoutFd, int stderrFd) {
    // argv[0] is the program path. argStore owns the strings that argv points into, so it must
    // outlive the posix_spawn call.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so the child never reads this process's input.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);

    // The child starts with no blocked signals and default dispositions, whatever this
    // process set up for its own signal handling.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // posix_spawn does no PATH search and reports failure through its return value rather than
    // errno.
    int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The attributes and file actions were already destroyed above, on both paths.
    if (rc != 0) return Error(fmt::format("fork/exec {}: {}", program, errnoText(rc)));
    return pid;
}

// onCancel is reset before the descriptors close. Otherwise a callback running on another thread
// could write to a closed or reused descriptor.
ReaderWake::~ReaderWake() {
    onCancel.reset();  // waits for a running callback before the descriptors go
    closeFd(fds.rd);
    closeFd(fds.wr);
}

// ---- line rules ---------------------------------------------------------------------------

LineSignals lineSignals(std::string_view line) {
    // Plain case-sensitive substring tests anywhere in the line. A line holding both "SIGTERM" and
    // "process exiting" sets both flags.
    auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
    LineSignals f;
    f.SIGTERM_ = has("SIGTERM");
    f.processExiting = has("process exiting");
    f.closingDCO = has("Closing DCO interface");
    f.initComplete = has("Initialization Sequence Completed");
    f.connectionReset = has("Connection reset command was pushed by server");
    // "SIGUSR1" alone is not enough; the same line must also say "process restarting".
    f.SIGUSR1Restart = has("SIGUSR1") && has("process restarting");
    return f;
}

const char* lineLevel(std::string_view line) {
    auto has = [&](std::string_view s) { return line.find(s) != std::string_view::npos; };
    // Errors win over warnings, so a line holding both "WARNING" and "FATAL" is "error".
    if (has("ERROR") || has("FATAL")) return "error";
    if (has("WARNING")) return "warning";
    return "info";
}

// Splits on whitespace without copying. For example "Opened utun device utun5" gives "utun5".
std::string capturedInterface(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    // A "device" that is the last word has nothing after it and is skipped, which leads to an
    // empty result if no other match follows.
    for (size_t w = 0; w + 1 < words.size(); ++w)
        if (words[w] == "device") return std::string(words[w + 1]);
    return {};
}

// ---- start and stop -----------------------------------------------------------------------

void OpenVPNService::spawnProcessTask(std::function<void()> body) {
    // Shared between the thread and its ProcessTask entry, so a later start can find and drop
    // finished tasks.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    processTasks.push_back(ProcessTask{
        std::jthread([body = std::move(body), finished]() mutable {
            body();
            body = nullptr;  // drop what the task held before it counts as finished
            finished->store(true);
        }),
        finished});
}

Status OpenVPNService::startOpenVPN(const VPNConfig& cfg) {
    // Dropping an entry joins its jthread, and this is immediate only because finished is set just
    // before the body returns.
    std::erase_if(processTasks, [](const ProcessTask& t) { return t.finished->load(); });

    // Each start gets fresh stop sources, so stopping one start never reaches the tasks of the
    // next.
    connectionCtx = std::make_shared<std::stop_source>();
    processCancel = std::make_shared<std::stop_source>();
    // The link forwards a stop on connectionCtx to processCancel. processCancel can also be
    // stopped on its own.
    processContextLink = std::make_unique<std::stop_callback<std::function<void()>>>(
        connectionCtx->get_token(), [pc = processCancel] { pc->request_stop(); });
    std::stop_token ctx = connectionCtx->get_token();

    auto out = makePipe();
    if (!out) return wrapf(out.error(), "failed to get stdout pipe: {}", out.error().message());
    PipeFds outFds = *out;
    auto err = makePipe();
    if (!err) {
        closeFd(outFds.rd);
        closeFd(outFds.wr);
        return wrapf(err.error(), "failed to get stderr pipe: {}", err.error().message());
    }
    PipeFds errFds = *err;
    auto closeAll = [&] {
        closeFd(outFds.rd);
        closeFd(outFds.wr);
        closeFd(errFds.rd);
        closeFd(errFds.wr);
    };

    auto wake = std::make_shared<ReaderWake>();
    auto wakeFds = makePipe();
    if (!wakeFds) {
        closeAll();
        return wrapf(wakeFds.error(), "failed to start OpenVPN: {}", wakeFds.error().message());
    }
    wake->fds = *wakeFds;

    auto pid = spawnChild(state.OpenVPNPath, {"--config", cfg.FilePath}, outFds.wr, errFds.wr);
    // The parent closes its write ends right after the spawn, so that the readers see end of file
    // once the child's copies close.
    closeFd(outFds.wr);
    closeFd(errFds.wr);
    if (!pid) {
        closeAll();
        return wrapf(pid.error(), "failed to start OpenVPN: {}", pid.error().message());
    }

    auto child = std::make_shared<ChildProcess>();
    child->pid = *pid;
    // If processCancel is already stopped, stop_callback runs kill() at once inside emplace.
    child->killOnCancel.emplace(processCancel->get_token(), [c = child.get()] { c->kill(); });
    // One byte makes the wake pipe readable for good, which wakes both readers, since neither
    // reader drains it.
    wake->onCancel.emplace(ctx, [fd = wake->fds.wr] {
        char b = 1;
        [[maybe_unused]] auto n = ::write(fd, &b, 1);
    });

    // These fields change only with mu held for writing.
    process = child;
    const int64_t childPid = *pid;
    state.CurrentState.ProcessID = childPid;

    // Each reader owns its read end and closes it. wake is captured to keep the wake pipe open
    // while either reader still polls it.
    spawnProcessTask([this, ctx, fd = outFds.rd, childPid, wake] {
        monitorOutput(ctx, fd, "stdout", childPid, wake->fds.rd);
    });
    spawnProcessTask([this, ctx, fd = errFds.rd, childPid, wake] {
        monitorOutput(ctx, fd, "stderr", childPid, wake->fds.rd);
    });
    // The time-out starts with the process, so a start that never reaches Connected gets a Timeout
    // event after connectTimeoutMs.
    spawnProcessTask([this, ctx, child, childPid] { monitorProcess(ctx, child, childPid); });
    spawnProcessTask([this, ctx, childPid] { timeoutTask(ctx, childPid); });

    logf("Started OpenVPN process (PID: {}) with config: {}", childPid, cfg.Name);
    return std::nullopt;
}

void OpenVPNService::stopOpenVPNUnsafe() {
    // Stopped in this order: kill the child first, so killedByUs is already true when the context
    // stop wakes monitorProcess.
    if (processCancel) processCancel->request_stop();
    if (process) process->kill();
    // This wakes the readers through the wake pipe and ends the time-out wait. Tasks are not
    // joined here; they end by themselves.
    if (connectionCtx) connectionCtx->request_stop();
    process.reset();
    processCancel.reset();
    processContextLink.reset();
    connectionCtx.reset();
    state.CurrentState.ProcessID = 0;
    state.CurrentState.ConnectedAt.reset();
    // Cleared last, after the context stop. monitorOutput checks the stop under this same lock, so
    // a capture can land only before this clearing.
    std::unique_lock l(vpnInterfaceMu);
    vpnInterfaceName.clear();
}

// ---- tasks of one start -------------------------------------------------------------------

void OpenVPNService::monitorOutput(std::stop_token ctx, int fd, std::string source, int64_t pid,
                                   int wakeFd) {
    // The bytes from start to end are unread text. scanFrom marks where the newline search
    // resumes, so bytes already searched are not searched again.
    std::vector<char> buf(kLineBuffer);
    size_t start = 0, end = 0, scanFrom = 0;
    std::string scanError;

    // Returns false once the connection context is cancelled.
    auto handleLine = [&](std::string_view line) {
        if (ctx.stop_requested()) return false;
        zv::printf("[{}] {}\n", source, line);
        if (line.find("Opened utun device") != std::string_view::npos) {
            std::string name = capturedInterface(line);
            if (!name.empty()) {
                {
                    // Checked under the lock so a stop's clearing always comes last.
                    std::unique_lock l(vpnInterfaceMu);
                    if (ctx.stop_requested()) return false;
                    vpnInterfaceName = name;
                }
                logf("KillSwitch: captured VPN interface from OpenVPN: {}", name);
            }
        }
        if (!logChan.try_send(Message{lineLevel(line), std::string(line), now()}))
            logf("logChan full, dropping log: {}", line);
        LineSignals f = lineSignals(line);
        logf("monitorOutput: checking line for signals: SIGTERM={}, processExiting={}, "
             "closingDCO={}, initComplete={}, connectionReset={}, SIGUSR1Restart={}",
             f.SIGTERM_, f.processExiting, f.closingDCO, f.initComplete, f.connectionReset,
             f.SIGUSR1Restart);
        if (f.initComplete) {
            events.send(processEvent(fsmEventType::Connected, pid), ctx);
        } else if (f.goingDown()) {
            logf("monitorOutput: detected exit signal in line: {}", line);
            if (events.send(processEvent(fsmEventType::ProcessExited, pid), ctx))
                logf("monitorOutput: sent eventProcessExited to FSM");
        }
        return true;
    };
    auto lineAt = [&](size_t from, size_t to) {
        std::string_view line(buf.data() + from, to - from);
        // Strips one trailing carriage return, so lines ending in CR LF come out the same as lines
        // ending in LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };

    for (;;) {
        // For example, with "ab\ncd" held (end 5), line "ab" is handled and start becomes 3. Then
        // the partial "cd" moves to the front, giving end 2 and scanFrom 2, and the next read
        // appends after it.
        if (auto* nl = static_cast<char*>(std::memchr(buf.data() + scanFrom, '\n', end - scanFrom))) {
            size_t at = static_cast<size_t>(nl - buf.data());
            if (!handleLine(lineAt(start, at))) break;
            start = scanFrom = at + 1;
            continue;
        }
        if (start > 0) {
            std::memmove(buf.data(), buf.data() + start, end - start);
            end -= start;
            start = 0;
        }
        scanFrom = end;
        // The buffer is full with no newline, so no complete line can ever fit.
        if (end == buf.size()) {
            scanError = fmt::format("line too long (over {} bytes)", kLineBuffer);
            break;
        }
        // Waits on the pipe and the wake pipe together, so a stop ends the wait even if another
        // process keeps the pipe open.
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            scanError = errnoText(errno);
            break;
        }
        if (p[1].revents != 0) break;  // cancelled: what is still unread is dropped
        ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            scanError = errnoText(errno);
            break;
        }
        // At end of file, a last line without a newline is still handled.
        if (n == 0) {
            if (end > start) handleLine(lineAt(start, end));
            break;
        }
        end += static_cast<size_t>(n);
    }
    if (!scanError.empty()) logf("monitorOutput({}) scan error: {}", source, scanError);
    ::close(fd);
}

void OpenVPNService::monitorProcess(std::stop_token ctx, std::shared_ptr<ChildProcess> child,
                                    int64_t pid) {
    // One slot: the reaper never blocks, and reaps even when nobody takes its result.
    auto result = std::make_shared<Channel<Status>>(1);
    // The reaper always reaps, even when nobody waits for the result. When this method returns
    // early, the jthread destructor joins it.
    std::jthread reaper([child, result] { result->try_send(child->reap()); });
    auto r = result->receive(ctx);
    // Cancelled, or ended by a stop that has not cancelled the context yet: end quietly. The
    // child was killed with the context, so the reaper joins at once.
    if (!r || ctx.stop_requested() || child->killedByUs()) return;
    // Exit status 0 becomes ProcessExited. Any other end becomes an Error event carrying the reap
    // error.
    if (!*r) {
        events.send(processEvent(fsmEventType::ProcessExited, pid), ctx);
    } else {
        events.send(processEvent(fsmEventType::Error, pid, **r, "OpenVPN process error"), ctx);
    }
}

void OpenVPNService::timeoutTask(std::stop_token ctx, int64_t pid) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is never true, so only the deadline or a stop on ctx ends the wait, and
    // spurious wakeups go back to waiting. The time-out is read once as the task begins.
    cv.wait_for(l, ctx, std::chrono::milliseconds(connectTimeoutMs.load()), [] { return false; });
    if (ctx.stop_requested()) return;
    // Unlocked before sending, so the local mutex is not held during a send that may wait.
    l.unlock();
    events.send(processEvent(fsmEventType::Timeout, pid, std::nullopt, "connection timeout"), ctx);
}

// Atomic, so it needs no mu. Only starts made after the change use the new value.
void OpenVPNService::setConnectTimeout(std::chrono::milliseconds d) { connectTimeoutMs.store(d.count()); }

}  // namespace zv
