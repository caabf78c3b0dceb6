// Child processes of the tool tests: fork/exec with pipes, bounded waits,
// nothing left behind.
#include "tool_runner.h"

#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vyn::test {
namespace {

// Starts programs as child processes, collects what they print and turns their end into an exit
// code, with deadlines on the monotonic clock so that setting the system time does not move them.
// One-shot runs poll the child's pipes or terminal until these close, then reap it and fill a
// ToolResult. ToolProcess instead keeps the pid of a running child until stop() or wait() reaps
// it. In each case the child sets up its standard descriptors first and then calls execChild,
// which does not return.
long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// In the child: die with the parent, default signal state, then exec.
[[noreturn]] void execChild(const std::string &prog, const std::vector<std::string> &args,
                            pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call would never trigger the death signal; a changed
    // parent pid reveals that case.
    if (getppid() != parent)
        _exit(127);
    // Blocked and ignored signals survive exec, so without this reset the program would inherit
    // the test's settings, such as a blocked SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execProgram(prog, args);
    _exit(127);
}

// An exit with 3 gives 3; an end by any signal gives -1.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::string toolPath() {
    if (const char *bin = std::getenv("VYN_BIN")) {
        std::string p = std::string(bin) + "/vynmsg";
        if (access(p.c_str(), X_OK) == 0)
            return p;
    }
#ifdef VYN_TOOL_PATH
    return VYN_TOOL_PATH;
#else
    return "vynmsg";
#endif
}

ToolResult runTool(const std::vector<std::string> &args, const std::string &input, int safetyMs) {
    return runProgram(toolPath(), args, input, safetyMs);
}

namespace {

// runProgram, with the child's standard output on stdoutFd when that is not -1.
ToolResult run(const std::string &prog, const std::vector<std::string> &args, const std::string &input,
               int safetyMs, int stdoutFd) {
    ToolResult r;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return r;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return r;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(stdoutFd >= 0 ? stdoutFd : out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execChild(prog, args, parent);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]), close(out[0]), close(err[0]);
        return r;
    }
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int inFd = in[1];
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = out[0], errFd = err[0];
    if (stdoutFd >= 0) {
        close(outFd);
        outFd = -1;
    }
    const long long deadline = nowMs() + safetyMs;
    bool killed = false;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (inFd >= 0)
            fds[n++] = {inFd, POLLOUT, 0};
        if (outFd >= 0)
            fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[n++] = {errFd, POLLIN, 0};
        const long long left = deadline - nowMs();
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(fds, static_cast<nfds_t>(n), left > 0 ? static_cast<int>(left) : 100) < 0 &&
            errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, input.data() + written, input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                if (w < 0 && errno != EAGAIN && errno != EINTR)
                    written = input.size();
                if (written == input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (fds[i].fd == outFd ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = killed ? -1 : exitCodeOf(status);
    return r;
}

}  // namespace

ToolResult runProgram(const std::string &prog, const std::vector<std::string> &args,
                      const std::string &input, int safetyMs) {
    return run(prog, args, input, safetyMs, -1);
}

ToolResult runToolWithOutput(const std::vector<std::string> &args, int outputFd, int safetyMs) {
    return run(toolPath(), args, "", safetyMs, outputFd);
}

ToolResult runToolOnTerminal(const std::vector<std::string> &args, int safetyMs) {
    ToolResult r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return r;
    }
    // Copied because ptsname returns a static buffer.
    const std::string slavePath = ptsname(master);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        const int null = open("/dev/null", O_RDWR);
        if (slave < 0 || null < 0)
            _exit(127);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        execChild(toolPath(), args, parent);
    }
    if (pid < 0) {
        close(master);
        return r;
    }
    const long long deadline = nowMs() + safetyMs;
    bool killed = false;
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        const long long left = deadline - nowMs();
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (poll(&fd, 1, left > 0 ? static_cast<int>(left) : 100) < 0 && errno != EINTR)
            break;
        char buf[4096];
        // Without an event got is 0 as well, so the end test below also looks at revents; a quiet
        // terminal is not a closed one.
        const ssize_t got = fd.revents != 0 ? read(master, buf, sizeof buf) : 0;
        if (got > 0) {
            r.err.append(buf, static_cast<size_t>(got));
            continue;
        }
        // EIO once the last holder of the terminal has closed it.
        if (fd.revents != 0 && (got == 0 || errno != EINTR))
            break;
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = killed ? -1 : exitCodeOf(status);
    return r;
}

ToolProcess::ToolProcess(const std::vector<std::string> &args, const std::string &outputPath)
    : ToolProcess(toolPath(), args, outputPath) {}

// Returns without waiting for the exec, so a program that could not be started shows up later as
// exit code 127. /dev/null goes in first and the output file then replaces it. After a failed fork
// pid_ is -1 and running() is false.
ToolProcess::ToolProcess(const std::string &prog, const std::vector<std::string> &args,
                         const std::string &outputPath, bool withStderr) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        if (!outputPath.empty()) {
            const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0)
                _exit(127);
            dup2(out, STDOUT_FILENO);
            if (withStderr)
                dup2(out, STDERR_FILENO);
        }
        execChild(prog, args, parent);
    }
    pid_ = pid;
}

ToolProcess::~ToolProcess() { stop(); }

int ToolProcess::stop() {
    if (pid_ <= 0)
        return -1;
    // A stopped process would not act on SIGTERM until continued.
    kill(pid_, SIGCONT);  // a test may have stopped it
    kill(pid_, SIGTERM);
    const long long deadline = nowMs() + 2000;
    int status = 0;
    bool killed = false;
    for (;;) {
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR))
            break;
        if (!killed && nowMs() > deadline) {
            kill(pid_, SIGKILL);
            killed = true;
        }
        timespec ts{0, 2000000};
        nanosleep(&ts, nullptr);
    }
    // The pid may be reused once reaped; clearing it makes a second stop(), such as the
    // destructor's, return early.
    pid_ = -1;
    return killed ? -1 : exitCodeOf(status);
}

int ToolProcess::wait(int timeoutMs) {
    if (pid_ <= 0)
        return -1;
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return exitCodeOf(status);
        }
        // Tested after waitpid, so a child that has already ended is reported even with a time-out
        // of 0. On time-out pid_ stays set and stop() still works.
        if ((r < 0 && errno != EINTR) || nowMs() > deadline)
            return -1;
        timespec ts{0, 2000000};
        nanosleep(&ts, nullptr);
    }
}

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vynmsg-test-XXXXXX";
    // mkdtemp replaces the X's in place and needs a writable, terminated buffer. If it fails,
    // path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        path_ = buf.data();
}

TempDir::~TempDir() {
    if (!path_.empty())
        removeTree(path_);
}

std::string readFileBytes(const std::string &path, bool *ok) {
    std::ifstream f(path, std::ios::binary);
    // Tells whether the file could be opened, which separates an empty file from a missing one.
    if (ok != nullptr)
        *ok = static_cast<bool>(f);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool writeFileBytes(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
    return static_cast<bool>(f);
}

}  // namespace vyn::test
