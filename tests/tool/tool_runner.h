// Runs the vynmsg executable from tests: one-shot commands with their output
// captured, and long-running servers stopped by the test.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "test_util.h"  // listDir

namespace vyn::test {

// $VYN_BIN/vynmsg when ctest runs the test, else the path compiled in.
std::string toolPath();

struct ToolResult {
    int exitCode = -1;  // -1: killed (by a signal or the safety time-out)
    std::string out;
    std::string err;
};

// Runs vynmsg with args, feeding input on standard input. The child is killed
// after safetyMs (a hung tool then shows as exitCode -1, not as a hung test).
ToolResult runTool(const std::vector<std::string> &args, const std::string &input = "",
                   int safetyMs = 30000);
// The same for any executable prog.
ToolResult runProgram(const std::string &prog, const std::vector<std::string> &args,
                      const std::string &input = "", int safetyMs = 30000);

// Runs vynmsg with its standard output on outputFd, a descriptor of the
// test's (/dev/full, a pipe whose reader has gone); out stays empty.
ToolResult runToolWithOutput(const std::vector<std::string> &args, int outputFd, int safetyMs = 30000);

// Runs vynmsg with its standard error on a pseudo-terminal (out stays empty:
// standard output goes to /dev/null); err is what the terminal received.
ToolResult runToolOnTerminal(const std::vector<std::string> &args, int safetyMs = 30000);

// A vynmsg process that runs until stopped (e.g. `serve`); its standard
// output goes to outputPath (created or truncated) when one is given, else
// with its standard error to /dev/null. Stopped with SIGTERM (SIGKILL after
// 2 s) by stop() or the destructor; the child also dies with the test process.
class ToolProcess {
  public:
    explicit ToolProcess(const std::vector<std::string> &args, const std::string &outputPath = "");
    // Runs the executable prog instead of vynmsg.
    // With withStderr, standard error goes to outputPath too.
    ToolProcess(const std::string &prog, const std::vector<std::string> &args,
                const std::string &outputPath = "", bool withStderr = false);
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Stops the process; returns its exit code (-1 when killed by a signal
    // other than the SIGTERM sent, or not started).
    int stop();
    // Waits up to timeoutMs for the process to exit by itself; its exit code,
    // -1 when it was killed by a signal or is still running (then it stays).
    int wait(int timeoutMs);

  private:
    pid_t pid_ = -1;
};

// A fresh temporary folder, removed with its files by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readFileBytes(const std::string &path, bool *ok = nullptr);
bool writeFileBytes(const std::string &path, const std::string &data);

}  // namespace vyn::test
