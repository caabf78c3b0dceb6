// Output streams, messages, whole-file reads and writes, bus connections that
// say why they failed, and the option parser shared by the vynmsg commands.
#include "cli.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "bus/transport.h"
#include "internal/status.h"
#include "progress.h"

// The library's default socket; upstream's headers leave it to its build.
#ifndef UBUS_UNIX_SOCKET
#define UBUS_UNIX_SOCKET "/var/run/ubus/ubus.sock"
#endif

namespace vyn::vynmsg {
namespace {

// Stays the plain stdout until initOutput() succeeds, so out() is usable before that call and
// after a failed one.
FILE *gOut = stdout;

}  // namespace

// Null means no -s was given. parseCommandLine stores a pointer into argv here, so the string is
// not owned and must not be freed.
const char *gSocket = nullptr;

namespace {

// The socket a connection goes to: -s, else the library's setting
// (LIBVYNHELPER_SOCKET); nullptr: the default socket.
const char *chosenSocket() { return gSocket != nullptr ? gSocket : help_getSocketPath(); }

const char *socketPath() {
    const char *path = chosenSocket();
    return path != nullptr ? path : UBUS_UNIX_SOCKET;
}

}  // namespace

const char *socketName() {
    const char *path = chosenSocket();
    return path != nullptr ? path : "the default socket";
}

// Keeps the original output under a new descriptor, then points descriptor 1 at standard error.
// The flush comes first so that text already buffered still reaches the original output. A failure
// returns before the switch and leaves both streams as they were. Call it once: a second call
// would duplicate a descriptor that already leads to standard error.
void initOutput() {
    std::fflush(stdout);
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0)
        return;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        close(fd);
        return;
    }
    // dup does not carry the close-on-exec flag over, so it is set here to keep the output from
    // being inherited by an executed program.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    gOut = f;
}

FILE *out() { return gOut; }

// Flushing first lets earlier text go to its real destination. If /dev/null cannot be opened or
// the descriptor cannot be saved, saved_ stays -1, nothing is redirected and the destructor does
// nothing.
QuietStream::QuietStream(int fd) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    saved_ = dup(fd_);
    if (saved_ >= 0)
        dup2(null, fd_);
    close(null);
}

// The flush must come before the descriptor is restored: text still buffered then goes to
// /dev/null instead of appearing late. Nested instances must end in reverse order, since each puts
// back what it found.
QuietStream::~QuietStream() {
    if (saved_ < 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    close(saved_);
}

namespace {

// Why a client cannot connect to the socket at path: the error of a plain
// connect, or, when that works, the peer's silence.
std::string connectFailureReason(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null has to fit too, so a length equal to the array is refused. With Linux's
    // 108 bytes, 107 characters pass and 108 do not; the strcpy below relies on this.
    if (std::strlen(path) >= sizeof addr.sun_path)
        return "the path is too long for a socket";
    std::strcpy(addr.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    // Saved before close, which may change errno.
    const int saved = errno;
    close(fd);
    if (rc != 0)
        return std::strerror(saved);
    return "no bus daemon answers there";
}

}  // namespace

ubus_context *connectOrReport(const char *cmd) {
    ubus_context *ctx = bus::connect(gSocket);
    if (ctx == nullptr)
        report(kExitFailure, cmd, "cannot connect to the bus at %s: %s", socketName(),
               connectFailureReason(socketPath()).c_str());
    return ctx;
}

// Uses a connection of its own and closes it before returning. The object can still leave the bus
// afterwards, so a call that follows needs its own error handling.
bool objectReachable(const char *cmd, const char *object) {
    ubus_context *ctx = connectOrReport(cmd);
    if (ctx == nullptr)
        return false;
    uint32_t id = 0;
    const int found = ubus_lookup_id(ctx, object, &id);
    bus::disconnect(ctx);
    if (found == UBUS_STATUS_NOT_FOUND)
        report(kExitFailure, cmd, "%s: no such object on the bus at %s", object, socketName());
    else if (found != 0)
        report(kExitFailure, cmd, "%s: look-up on the bus at %s failed with status %d (%s)", object,
               socketName(), found, ubus_strerror(found));
    return found == 0;
}

int reportCallFailure(const char *cmd, const char *object, const char *method, int result,
                      int timeoutMs) {
    if (result == UBUS_STATUS_TIMEOUT || result == kTimeout) {
        if (timeoutMs % 1000 == 0)
            return report(kExitFailure, cmd, "%s %s: timed out after %d s", object, method,
                          timeoutMs / 1000);
        return report(kExitFailure, cmd, "%s %s: timed out after %d ms", object, method, timeoutMs);
    }
    if (result == kFailed)
        return report(kExitFailure, cmd, "%s %s: failed (status %d; the library's log says why)", object,
                      method, result);
    return report(kExitFailure, cmd, "%s %s: failed with status %d (%s)", object, method, result,
                  ubus_strerror(result));
}

// Clears the progress display and flushes stdout first so that the line stands on its own and in
// order. The newline is added here, so fmt should not end in one. A null cmd gives the prefix
// "vynmsg: ". Handing status back lets callers write return report(...).
int report(int status, const char *cmd, const char *fmt, ...) {
    progress::clear();
    std::fflush(stdout);
    std::fprintf(stderr, "vynmsg%s%s: ", cmd ? " " : "", cmd ? cmd : "");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return status;
}

static bool isStdio(const char *path) { return path == nullptr || std::strcmp(path, "-") == 0; }

std::string inputTooLarge(const char *name, const InputLimit &limit) {
    return std::string(name) + ": more than " + std::to_string(limit.bytes) + " bytes, the limit of " +
           limit.what + " (" + std::to_string((limit.bytes + (size_t{1} << 19)) >> 20) + " MiB)";
}

bool readFile(const char *path, std::string &data, std::string &err, const InputLimit &limit) {
    const bool useStdin = isStdio(path);
    const char *name = useStdin ? "standard input" : path;
    const int fd = useStdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    data.clear();
    struct stat st {};
    bool ok = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit.bytes) {
        err = inputTooLarge(name, limit);
        ok = false;
    } else if (S_ISREG(st.st_mode)) {
        data.reserve(static_cast<size_t>(st.st_size));
    }
    char chunk[65536];
    while (ok) {
        // One byte past the limit tells a file at the limit from a longer one.
        const size_t room = limit.bytes + 1 - data.size();
        const ssize_t n = read(fd, chunk, room < sizeof chunk ? room : sizeof chunk);
        if (n > 0) {
            // Doubling, but never past the limit: what is held while the
            // input grows stays under twice the limit.
            // (A reserve on the string itself would double past the limit.)
            const size_t need = data.size() + static_cast<size_t>(n);
            if (need > data.capacity()) {
                std::string grown;
                grown.reserve(std::min(std::max(need, 2 * data.capacity()), limit.bytes + 1));
                grown.append(data);
                data.swap(grown);
            }
            data.append(chunk, static_cast<size_t>(n));
            if (data.size() > limit.bytes) {
                err = inputTooLarge(name, limit);
                ok = false;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            err = std::string(name) + ": " + std::strerror(errno);
            ok = false;
        }
    }
    if (!ok)
        std::string().swap(data);
    if (!useStdin)
        close(fd);
    return ok;
}

namespace {

std::string gOutputError;

}  // namespace

bool writeOutput(const void *data, size_t len) {
    if (std::fwrite(data, 1, len, out()) == len && std::fflush(out()) == 0)
        return true;
    const int saved = errno;
    std::clearerr(out());
    if (gOutputError.empty())
        gOutputError = std::string("standard output: ") + std::strerror(saved);
    return false;
}

const std::string &outputError() { return gOutputError; }

bool writeFile(const char *path, const void *data, size_t len, std::string &err) {
    if (isStdio(path)) {
        if (!writeOutput(data, len)) {
            err = outputError();
            return false;
        }
        return true;
    }
    FILE *f = std::fopen(path, "wbe");
    if (f == nullptr) {
        err = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(data, 1, len, f) == len;
    const int saved = errno;
    if (std::fclose(f) != 0 || !ok) {
        err = std::string(path) + ": " + std::strerror(ok ? errno : saved);
        return false;
    }
    return true;
}

bool readDocument(const char *cmd, const char *path, msgjson::Document &doc, int *status) {
    std::string text;
    std::string err;
    const char *name = isStdio(path) ? "standard input" : path;
    if (!readFile(path, text, err, kDocumentLimit)) {
        *status = report(kExitUsage, cmd, "%s", err.c_str());
        return false;
    }
    if (!msgjson::parseDocument(std::move(text), doc, err)) {
        *status = report(kExitUsage, cmd, "%s: %s", name, err.c_str());
        return false;
    }
    return true;
}

bool writeDocument(const msgjson::Document &doc) {
    const std::string text = msgjson::toText(doc);
    return writeOutput(text.data(), text.size());
}

// Options and positional arguments may be mixed. *status is written only when the result is false.
// Stored values and positionals point into argv, and a repeated option overwrites its earlier
// value.
bool parseCommandLine(int argc, char **argv, const std::vector<OptionSpec> &options,
                      const char *usage, std::vector<const char *> &positional, int *status) {
    const char *cmd = argv[0];
    bool help = false;
    // The shared options go last, and the searches below keep the last match, so -s and -h win
    // over an entry of the command with the same name.
    std::vector<OptionSpec> all = options;
    all.push_back({'s', "socket", true, &gSocket, nullptr});
    all.push_back({'h', "help", false, nullptr, &help});

    bool onlyPositional = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        // A lone "-" counts as positional, since it stands for standard input or output; so does
        // an empty argument.
        if (onlyPositional || arg[0] != '-' || arg[1] == '\0') {
            positional.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            onlyPositional = true;
            continue;
        }
        const OptionSpec *spec = nullptr;
        const char *inlineValue = nullptr;
        if (arg[1] == '-') {
            const char *name = arg + 2;
            const char *eq = std::strchr(name, '=');
            // Only the part before "=" is compared, and its length must match: "--socket=/tmp/x"
            // looks up the 6 characters "socket", while "--sock" is unknown.
            const size_t n = eq ? static_cast<size_t>(eq - name) : std::strlen(name);
            for (const OptionSpec &o : all)
                if (std::strlen(o.longName) == n && std::strncmp(o.longName, name, n) == 0)
                    spec = &o;
            if (eq != nullptr)
                inlineValue = eq + 1;
        } else {
            for (const OptionSpec &o : all)
                if (o.shortName != 0 && o.shortName == arg[1])
                    spec = &o;
            // The rest of a short option is its value: "-s/tmp/x" gives "/tmp/x". Flags cannot be
            // bundled, as the rest counts as a value and is refused.
            if (arg[2] != '\0')
                inlineValue = arg + 2;
        }
        if (spec == nullptr) {
            *status = report(kExitUsage, cmd, "unknown option '%s' (see 'vynmsg %s --help')", arg, cmd);
            return false;
        }
        if (!spec->hasValue) {
            if (inlineValue != nullptr) {
                *status = report(kExitUsage, cmd, "option '%s' takes no value", arg);
                return false;
            }
            *spec->flag = true;
            continue;
        }
        if (inlineValue == nullptr) {
            if (i + 1 >= argc) {
                *status = report(kExitUsage, cmd, "option '%s' needs a value", arg);
                return false;
            }
            // The next argument is taken as it stands, even with a leading dash: "-s -h" makes
            // "-h" the socket path.
            inlineValue = argv[++i];
        }
        *spec->value = inlineValue;
    }
    // Checked only after the whole line is parsed, so a bad option beside --help is reported with
    // status 2 and no usage text is printed.
    if (help) {
        std::fputs(usage, out());
        std::fflush(out());
        *status = kExitOk;
        return false;
    }
    return true;
}

}  // namespace vyn::vynmsg
