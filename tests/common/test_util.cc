// Hex fixtures, folders, guarded memory and program start-up for tests and benchmarks.
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vyn::test {

// Converts between hex text and bytes, reads fixture files, manages folders, and starts and
// watches other programs. Starting goes from execProgram through programCommand, which compares
// ELF headers to decide whether an emulator goes in front. waitChild and readableWithin cover the
// other side, waiting for a child's end or its output despite interrupting signals. GuardedBytes
// stands apart: it gives memory whose end touches a page that can't be accessed.
std::vector<uint8_t> fromHex(const std::string &hex) {
    std::vector<uint8_t> out;
    int nibble = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        // Digits pair up across anything skipped, so "4 8" gives the byte 0x48. A last digit
        // without a partner is dropped, and the 0 of a "0x" prefix counts as a digit.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

std::string toHex(const void *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i) {
        if (i)
            out += ' ';
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

void removeTree(const std::string &path) {
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                continue;
            const std::string child = path + "/" + e->d_name;
            struct stat st;
            // lstat doesn't follow links, so a link to a folder is unlinked and the folder it
            // points to stays untouched.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before the
        // call, tells them apart.
        errno = 0;
        const dirent *e = readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    }
    if (errno != 0) {
        std::fprintf(stderr, "listDir: reading %s: %s\n", dir.c_str(), std::strerror(errno));
        std::abort();
    }
    closedir(d);
    // readdir gives no fixed order, and sorting makes results repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string vectorsDir() {
    if (const char *dir = std::getenv("VYN_VECTORS"); dir != nullptr && *dir != '\0')
        return dir;
    return VYN_VECTORS_DIR;
}

std::vector<uint8_t> vectorBytes(const std::string &name) {
    std::ifstream in(vectorsDir() + "/" + name, std::ios::binary);
    // A file that can't be opened gives an empty vector, the same as an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// e_machine of the ELF file at path; 0 when it is none (a script, missing).
unsigned elfMachine(const char *path) {
    unsigned char h[20];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const ssize_t n = read(fd, h, sizeof h);
    close(fd);
    // A file shorter than the 20 bytes up to the end of e_machine counts as no ELF file.
    if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "\x7f" "ELF", 4) != 0)
        return 0;
    // At offset 18, in the file's byte order (EI_DATA 2: big-endian).
    return h[5] == 2 ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
}

}  // namespace

std::vector<std::string> programCommand(const std::string &prog) {
    std::vector<std::string> words;
    const char *emulator = std::getenv("VYN_EMULATOR");
    const unsigned machine = elfMachine(prog.c_str());
    // The emulator is used only for a program built for the same machine as this test. The check
    // for 0 keeps scripts out, and they run directly.
    if (emulator != nullptr && machine != 0 && machine == elfMachine("/proc/self/exe")) {
        std::istringstream in(emulator);
        // Splits at white space without any quoting, so one emulator argument can't contain a
        // space.
        for (std::string w; in >> w;)
            words.push_back(w);
    }
    words.push_back(prog);
    return words;
}

void execProgram(const std::string &prog, const std::vector<std::string> &args) {
    std::vector<std::string> words = programCommand(prog);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    // Returns only if the start failed, so the caller has to handle coming back. execv doesn't
    // search PATH.
    execv(argv[0], argv.data());
}

GuardedBytes::GuardedBytes(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages and size 100, usable is 4096, the mapping
    // 8192, and data_ starts at offset 3996, so byte 100 is the first of the guard page. The start
    // is therefore not aligned in general.
    const size_t usable = (size + page - 1) / page * page;
    mapLen_ = usable + page;
    map_ = mmap(nullptr, mapLen_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED)
        throw std::runtime_error("mmap failed");
    auto *base = static_cast<uint8_t *>(map_);
    if (mprotect(base + usable, page, PROT_NONE) != 0) {
        // A constructor that throws gets no destructor call, so the mapping is released here.
        munmap(map_, mapLen_);
        throw std::runtime_error("mprotect failed");
    }
    data_ = base + usable - size;
}

GuardedBytes::~GuardedBytes() { munmap(map_, mapLen_); }

int waitChild(int pid) {
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, as does a failed wait.
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool readableWithin(int fd, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Worked out again from the fixed end each round, so signals can't stretch the total wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd pfd{fd, POLLIN, 0};
        const int r = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        // A closed other end also makes poll return 1, so true can mean that the next read gives
        // end of file.
        if (r >= 0 || errno != EINTR || left <= 0)
            return r == 1;
    }
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace vyn::test
