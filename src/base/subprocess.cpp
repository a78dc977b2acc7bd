/*
 * Starts a program with posix_spawnp, collects its output through pipes, then reaps it. The parent
 * closes its write ends right after spawning so end of file arrives when the child exits, drains
 * stdout (and stderr when separate) with poll so neither pipe fills and stalls the child, then
 * waits for the exit status. Start and wait failures land in startError rather than being thrown.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The child gets this process's current environment.
extern char** environ;

namespace zv {
namespace {

// A pipe whose ends are closed on exec, so children started by other threads never hold
// them open (which would keep our reads from seeing end of file).
bool makePipe(int fds[2]) {
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    return true;
}

// Leaves fd at -1, so a second call or a call on an unused end does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads every given descriptor until each reaches end of file.
void drain(int fds[], std::string* sinks[], int count) {
    while (true) {
        // Sized for two because count is at most 2.
        pollfd pfds[2];
        int idx[2];
        int n = 0;
        for (int i = 0; i < count; ++i) {
            if (fds[i] < 0) continue;
            pfds[n] = {fds[i], POLLIN, 0};
            idx[n++] = i;
        }
        if (n == 0) return;
        // A poll failure other than EINTR closes every descriptor and keeps what was read so far.
        if (::poll(pfds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            for (int i = 0; i < count; ++i) closeFd(fds[i]);
            return;
        }
        for (int k = 0; k < n; ++k) {
            // POLLHUP without data still leads to a read, which returns 0 and closes that
            // descriptor.
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            int i = idx[k];
            char buf[4096];
            ssize_t got = ::read(fds[i], buf, sizeof buf);
            // An interrupted read is retried on the next poll round.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                closeFd(fds[i]);
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(got));
        }
    }
}

}  // namespace

std::string SubprocessResult::failureText() const {
    if (startError) return startError->message();
    if (termSignal != 0) return "signal: " + std::string(::strsignal(termSignal));
    // A normal exit reads like "exit status 2".
    return "exit status " + std::to_string(exitCode);
}

SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& args,
                               OutputCapture capture) {
    SubprocessResult result;
    auto startFailed = [&](int err) {
        result.startError = Error("exec " + program + ": " + std::strerror(err));
        return result;
    };

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (!makePipe(outPipe)) return startFailed(errno);
    // Only Separate needs a second pipe; Combined points both streams at the first.
    if (capture == OutputCapture::Separate && !makePipe(errPipe)) {
        int e = errno;
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return startFailed(e);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdin is /dev/null, so it never reads this process's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, capture == OutputCapture::Separate ? errPipe[1] : outPipe[1],
                                     STDERR_FILENO);

    // The child starts with no blocked signals and default SIGPIPE, whatever this process set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp returns the error number itself rather than setting errno, which is why rc goes
    // to startFailed.
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write ends are closed at once; while it held them, its reads would never see
    // end of file.
    closeFd(outPipe[1]);
    closeFd(errPipe[1]);
    if (rc != 0) {
        closeFd(outPipe[0]);
        closeFd(errPipe[0]);
        return startFailed(rc);
    }

    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    // Output is read fully before waiting, so a child that fills a pipe is never left blocked
    // while the parent waits on it.
    drain(fds, sinks, capture == OutputCapture::Separate ? 2 : 1);

    int status = 0;
    // Retries on EINTR; any other error leaves exitCode at -1 and reports it as startError.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.startError = Error("wait " + program + ": " + std::strerror(errno));
            return result;
        }
    }
    // A normal exit sets exitCode; death by a signal sets termSignal and leaves exitCode at -1.
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    return result;
}

}  // namespace zv
