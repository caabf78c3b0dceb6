// Running the bus daemon: socket permissions, stale files, clean exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <fstream>

#include "raw_client.h"
#include "ubusd_fixture.h"

namespace vyn {
namespace test {
namespace {

// Gives the permission bits of a socket at path. When lstat fails or finds something else, a
// symlink included, it returns 07777, which no result masked with 0777 can equal, so a missing
// socket fails the mode comparison.
mode_t socket_mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return 07777;
  return st.st_mode & 0777;
}

TEST(UbusdCli, SocketIsOwnerOnlyUnlessWidened) {
  struct Case {
    std::vector<std::string> args;
    mode_t mode;
  } cases[] = {{{}, 0600}, {{"-m", "0666"}, 0666}, {{"-m", "660"}, 0660}, {{"-A", "/nonexistent"}, 0600}};
  // "660" and "0666" both have to come out as octal modes, and the -A case shows that a path that
  // does not exist leaves the default 0600 alone.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "default" : tc.args[0] + " " + tc.args[1]);
    UbusdFixture bus(tc.args);
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_EQ(socket_mode(bus.socket_path()), tc.mode);
  }
}

TEST(UbusdCli, BadArgumentsFailToStart) {
  // 9 is not an octal digit, so "999" cannot be a mode. Each list needs a first element, as the
  // trace reads args[0].
  for (auto args : std::vector<std::vector<std::string>>{{"-m", "999"}, {"-m", ""}, {"-x"}, {"stray"}}) {
    SCOPED_TRACE(args[0]);
    UbusdFixture bus(args);
    EXPECT_FALSE(bus.ok());
    EXPECT_FALSE(bus.running());
  }
}

// As upstream's daemon: a socket that cannot be made (another file holds
// the path, or its folder is missing) is exit status 255.
TEST(UbusdCli, ASocketThatCannotBeMadeExits255) {
  UbusdFixture taken({}, false);
  std::ofstream(taken.socket_path()) << "keep me";
  UbusdFixture nowhere({"-s", "/nonexistent/vyn-ubusd/bus.sock"}, false);
  for (UbusdFixture* bus : {&taken, &nowhere}) {
    SCOPED_TRACE(bus == &taken ? "a file at the path" : "a missing folder");
    // A fixture that failed in its own setup would also fail to start, so that is ruled out before
    // the failure of start() counts as the daemon's.
    ASSERT_TRUE(bus->error().empty()) << bus->error();
    EXPECT_FALSE(bus->start());
    const int status = bus->last_wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  }
}

TEST(UbusdCli, StaleSocketIsReplacedOtherFilesAreKept) {
  UbusdFixture bus({}, false);
  ASSERT_TRUE(bus.error().empty()) << bus.error();

  // a socket nobody listens on any more
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  strncpy(sun.sun_path, bus.socket_path().c_str(), sizeof(sun.sun_path) - 1);
  // bind creates the socket file and close leaves it on disk, which is what makes it stale.
  ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof(sun)), 0);
  close(fd);
  ASSERT_TRUE(bus.start()) << bus.error();
  RawClient c;
  EXPECT_TRUE(c.connect(bus.socket_path()));
  bus.stop();

  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // start() runs.
  std::ofstream(bus.socket_path()) << "keep me";
  EXPECT_FALSE(bus.start());
  std::ifstream in(bus.socket_path());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(UbusdCli, TerminationExitsCleanlyAndRemovesTheSocket) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    UbusdFixture bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    RawClient c;  // a connected client does not keep it alive
    ASSERT_TRUE(c.connect(bus.socket_path()));
    ASSERT_EQ(kill(bus.pid(), sig), 0);
    EXPECT_TRUE(c.wait_closed());
    ASSERT_TRUE(bus.wait_exit());
    int status = bus.last_wait_status();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(bus.socket_path().c_str(), F_OK), 0);
    EXPECT_FALSE(bus.running());
  }
}

TEST(UbusdCli, RestartKeepsThePathAndForgetsObjects) {
  UbusdFixture bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  std::string path = bus.socket_path();
  pid_t first = bus.pid();
  ASSERT_TRUE(bus.restart()) << bus.error();
  EXPECT_NE(bus.pid(), first);
  EXPECT_EQ(bus.socket_path(), path);
  bus.stop();
  EXPECT_FALSE(bus.running());
  RawClient c;
  EXPECT_FALSE(c.connect(path));
}

// True when pid no longer runs (gone, or a zombie nobody reaped yet).
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and just probes the pid. An error other than ESRCH, such as EPERM,
  // means that the process exists.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may hold spaces or ')' itself, so the state is
  // found from the last one: in "12 (a) b) Z 1" it is two characters further on. An empty line,
  // from a process that went in between, gives false, and the next poll sees ESRCH.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(UbusdCli, DaemonDiesWithAProcessThatDiesWithoutCleanup) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto* bus = new UbusdFixture();  // never destroyed
    // Both sides use the same fixed size, so the parent knows how many bytes to read without a
    // length in front.
    char dir[256] = {};
    snprintf(dir, sizeof(dir), "%s", bus->dir().c_str());
    pid_t daemon = bus->ok() ? bus->pid() : -1;
    if (write(fds[1], &daemon, sizeof(daemon)) != sizeof(daemon)) _exit(1);
    if (write(fds[1], dir, sizeof(dir)) != sizeof(dir)) _exit(1);
    raise(SIGKILL);
  }
  // With its own write end open the parent would never see end of file if the child died before
  // writing.
  close(fds[1]);
  pid_t daemon = -1;
  char dir[256] = {};
  bool got = read(fds[0], &daemon, sizeof(daemon)) == ssize_t(sizeof(daemon)) &&
             read(fds[0], dir, sizeof(dir)) == ssize_t(sizeof(dir));
  close(fds[0]);
  int status;
  // The child is reaped before got is checked, so a failed read leaves no zombie behind.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(got);
  ASSERT_GT(daemon, 0);
  bool gone = false;
  // 500 rounds of 10 ms give the daemon about 5 s to go.
  for (int i = 0; i < 500 && !gone; i++) {  // bounded wait
    gone = process_gone(daemon);
    struct timespec ts = {0, 10 * 1000000L};
    if (!gone) nanosleep(&ts, nullptr);
  }
  EXPECT_TRUE(gone);
  // the killed process could not tidy up: do it here
  dir[sizeof(dir) - 1] = 0;
  if (strncmp(dir, "/", 1) == 0 && strstr(dir, "vyn-ubusd-")) {
    unlink((std::string(dir) + "/ubus.sock").c_str());
    rmdir(dir);
  }
}

}  // namespace
}  // namespace test
}  // namespace vyn
