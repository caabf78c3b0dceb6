// Small helpers for tests and benchmarks with no dependency on the library:
// hex fixtures, temporary folders, memory that ends at a guard page, starting
// the build's programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/types.h>

#include <string>
#include <vector>

namespace vyn::test {

// The protocol's message limit: the largest body (blob_pad_len of the body
// attribute) the client library sends and the daemon accepts. Installed
// headers do not define it (UBUS_MAX_MSGLEN is private to the bus build).
constexpr size_t kUbusMaxMsgLen = 1048576;

// "00 04 0a" (any non-hex character ignored) -> bytes.
std::vector<uint8_t> fromHex(const std::string &hex);
// bytes -> "00 04 0a".
std::string toHex(const void *data, size_t len);
inline std::string toHex(const std::vector<uint8_t> &bytes) { return toHex(bytes.data(), bytes.size()); }

// Removes a folder with everything in it (symbolic links are not followed).
void removeTree(const std::string &path);

// Waits for the child pid (through signals that interrupt the wait: uloop's
// SIGCHLD handler has no SA_RESTART); its exit code, or -1 when it did not
// exit by itself or could not be waited for.
int waitChild(int pid);

// Sorted names in dir, those starting with '.' left out; empty when dir
// cannot be opened. A listing that fails part-way (readdir's error, e.g.
// EOVERFLOW for a 64-bit inode in a 32-bit build without large-file support)
// ends the program with a message: a silently shorter list would let a test
// run over fewer files than there are.
std::vector<std::string> listDir(const std::string &dir);

// The golden vectors folder: $VYN_VECTORS when set, else the one compiled in.
std::string vectorsDir();
// The bytes of vector file NAME of that folder (e.g. "msg-example.blob");
// empty when it cannot be read.
std::vector<uint8_t> vectorBytes(const std::string &name);

// The command words that run the program prog: prog itself, and in a cross
// build, for a program of the same CPU as this test (a program the build
// made), the emulator first that ctest names in $VYN_EMULATOR (words
// separated by spaces, e.g. "qemu-mips -L <target root>"). The build
// machine's own programs (setpriv, upstream's ubus built there) run as they are.
std::vector<std::string> programCommand(const std::string &prog);

// In a forked child: execs programCommand(prog) followed by args. Returns
// only when exec failed.
void execProgram(const std::string &prog, const std::vector<std::string> &args);
// Waits up to timeoutMs for fd to be readable (data, or its end), resuming
// with the time left when a signal interrupts the wait (a SIGCHLD handler
// such as uloop's makes poll fail with EINTR whenever a child ends). True
// when it is readable.
bool readableWithin(int fd, int timeoutMs);

// Resident memory of a process in KiB (VmRSS of /proc), -1 when unknown.
long residentKiB(pid_t pid);

// A build under AddressSanitizer: freed memory stays in its quarantine, so
// resident sizes say nothing of what a program holds, and a buffer that grows
// in small steps is copied whole at every step.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Whether the tests run on the CPU they were built for, not under the
// emulator a cross build's ctest names in $VYN_EMULATOR: there every step is
// many times slower, and a process's resident size is the emulator's own,
// its translated code included.
inline bool underEmulator() {
    const char *emulator = std::getenv("VYN_EMULATOR");
    return emulator != nullptr && *emulator != '\0';
}

// Whether a process's resident size measures what the program holds: not
// under ASan (freed memory stays in quarantine) nor under an emulator.
inline bool residentSizeIsTheProgram() { return !kAddressSanitizer && !underEmulator(); }

// size bytes that end where an inaccessible page begins: a read one byte
// past them faults, with or without a sanitizer.
class GuardedBytes {
  public:
    explicit GuardedBytes(size_t size);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    uint8_t *data() const { return data_; }

  private:
    void *map_ = nullptr;
    size_t mapLen_ = 0;
    uint8_t *data_ = nullptr;
};

}  // namespace vyn::test
