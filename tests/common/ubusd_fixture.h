// Test fixture that runs the bus daemon on a private socket in a
// temporary folder, for every test that needs a real bus.
#ifndef VYN_TESTS_COMMON_UBUSD_FIXTURE_H
#define VYN_TESTS_COMMON_UBUSD_FIXTURE_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyn {
namespace test {

// Owns one ubusd process and its temporary folder.
//
//   vyn::test::UbusdFixture bus;          // starts the daemon
//   ASSERT_TRUE(bus.ok()) << bus.error();
//   connect to bus.socket_path() ...
//
// The daemon is $VYN_UBUSD when set, else the one the build chose, compiled
// in as VYN_UBUSD_PATH: the bundled compat/ubusd, or the system's
// PREFIX/sbin/ubusd in a -DVYN_UBUS=system build. It runs with -s <dir>/ubus.sock plus
// the extra arguments (through the emulator in a cross build, see execProgram). The destructor stops it (SIGTERM, SIGKILL after 2 s)
// and removes the folder; the child also gets SIGKILL if the thread that
// started it dies, so create the fixture from a long-lived thread.
// Not thread-safe.
class UbusdFixture {
 public:
  // Starts the daemon at once unless start_now is false.
  explicit UbusdFixture(std::vector<std::string> extra_args = {}, bool start_now = true);
  ~UbusdFixture();
  UbusdFixture(const UbusdFixture&) = delete;
  UbusdFixture& operator=(const UbusdFixture&) = delete;

  // Starts the daemon (no-op when running) and waits up to 5 s until a
  // connect to the socket succeeds. False on failure, see error().
  bool start();
  // Stops the daemon and waits for it; the folder stays. Safe to repeat.
  void stop();
  // Waits up to timeout_ms for the daemon to exit by itself (after a signal
  // the test sent); true when it did, status in last_wait_status().
  bool wait_exit(int timeout_ms = 5000);
  // stop() then start(); the socket path stays the same.
  bool restart();

  bool ok() const { return pid_ > 0 && error_.empty(); }
  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  const std::string& socket_path() const { return socket_path_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  // Exit status of the last stopped daemon as waitpid reported it, -1 if none.
  int last_wait_status() const { return last_status_; }

  // From the next start() on, the daemon's standard error is appended to
  // this file (by default it is the test's own).
  void set_stderr_path(std::string path) { stderr_path_ = std::move(path); }

  // Path of the daemon executable that start() runs.
  static std::string daemon_path();

 private:
  bool wait_ready();

  std::vector<std::string> extra_args_;
  std::string stderr_path_;
  std::string dir_;
  std::string socket_path_;
  std::string error_;
  pid_t pid_ = -1;
  int last_status_ = -1;
};

}  // namespace test
}  // namespace vyn

#endif
