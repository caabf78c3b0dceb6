// Starts and stops the bus daemon for tests: private folder, bounded waits,
// no daemon left behind.
#include "ubusd_fixture.h"

#include "test_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vyn {
namespace test {
namespace {

// The fixture tracks one child process through pid_: above zero it names a child not yet reaped,
// and -1 means there is none. The constructor makes the folder and socket path, start() forks and
// execs, and wait_ready() polls until a connect succeeds, the child exits or time runs out. stop()
// and wait_exit() poll waitpid without blocking, and the one that reaps the child stores its
// status and resets pid_. A failed start leaves its reason in error_, which the next attempt
// clears.
constexpr int kStartWaitMs = 5000;
constexpr int kStopWaitMs = 2000;

// Monotonic time keeps the deadlines right when the wall clock is set during a test.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

bool can_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  // The struct starts zeroed and the copy spares the last byte, so the path stays terminated.
  strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string UbusdFixture::daemon_path() {
  if (const char* path = getenv("VYN_UBUSD")) {
    // A variable that is set but empty counts as unset.
    if (*path) return path;
  }
#ifdef VYN_UBUSD_PATH
  return VYN_UBUSD_PATH;
#else
  return "ubusd";
#endif
}

UbusdFixture::UbusdFixture(std::vector<std::string> extra_args, bool start_now)
    : extra_args_(std::move(extra_args)) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vyn-ubusd-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    error_ = std::string("mkdtemp: ") + strerror(errno);
    return;
  }
  dir_ = buf.data();
  socket_path_ = dir_ + "/ubus.sock";
  if (start_now) start();
}

UbusdFixture::~UbusdFixture() {
  stop();
  if (!dir_.empty()) removeTree(dir_);
}

bool UbusdFixture::start() {
  if (pid_ > 0) return true;
  if (dir_.empty()) return false;
  error_.clear();

  std::vector<std::string> args = {"-s", socket_path_};
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid == 0) {
    // Die with the test process, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    // The signal mask survives fork and exec, so a SIGTERM blocked in the test would stay blocked
    // in the daemon and stop() would have to wait for its SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!stderr_path_.empty()) {
      int fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
    }
    execProgram(daemon_path(), args);
    _exit(127);
  }
  pid_ = pid;
  // After a timeout the child still runs and stop() must end it; after an early exit pid_ is
  // already -1 and stop() returns at once.
  if (!wait_ready()) {
    std::string why = error_;
    stop();
    error_ = why;
    return false;
  }
  return true;
}

bool UbusdFixture::wait_ready() {
  long long deadline = now_ms() + kStartWaitMs;
  for (;;) {
    int status;
    // Looking for an exit first reports a daemon that died at once, without using up the whole
    // wait.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      last_status_ = status;
      pid_ = -1;
      error_ = "ubusd (" + daemon_path() + ") exited during start-up";
      return false;
    }
    if (can_connect(socket_path_)) return true;
    if (now_ms() > deadline) {
      error_ = "ubusd did not accept connections within 5 s";
      return false;
    }
    sleep_ms(5);
  }
}

void UbusdFixture::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  long long deadline = now_ms() + kStopWaitMs;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (now_ms() > deadline) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait may block; it is repeated only when a
      // signal interrupts it.
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    sleep_ms(2);
  }
  last_status_ = status;
  pid_ = -1;
}

bool UbusdFixture::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return true;
  long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      last_status_ = status;
      pid_ = -1;
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (now_ms() > deadline) return false;
    sleep_ms(2);
  }
}

bool UbusdFixture::restart() {
  stop();
  return start();
}

}  // namespace test
}  // namespace vyn
