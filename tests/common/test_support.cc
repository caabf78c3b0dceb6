// Shared test helpers; the definitions of syslog, vsyslog and help_calloc here
// take the place of the C library's and libhelper's for the whole process.
#include "test_support.h"

#include <dlfcn.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libhelper.h"

namespace {

// Takes the place of the process's syslog functions and of help_calloc, and builds messages and
// buffers for tests. The replacements work on the plain globals below: a SyslogCapture object
// switches recording on and off, and an AllocFailure object arms failures that help_calloc then
// acts on. The globals have no lock and exist once, so guards of the same kind must not overlap.
// The message builders rely on the flavour of SubOper to choose the list type, and newMessage has
// to come before fillValueMessage.
bool g_capturing = false;
std::vector<vyn::test::SyslogEntry> g_entries;
int g_failNth = 0;      // 0: off, n: the nth call from arming fails
bool g_failAll = false;
long g_allocCalls = 0;
size_t g_lastAllocSize = 0;

void record(int priority, const char *fmt, va_list ap) {
    // Outside a capture, messages are dropped, not passed on to the system log.
    if (!g_capturing)
        return;
    char text[4096];
    // Text beyond 4095 characters is cut off.
    std::vsnprintf(text, sizeof(text), fmt, ap);
    g_entries.push_back({priority, text});
}

}  // namespace

extern "C" {

void vsyslog(int priority, const char *fmt, va_list ap) { record(priority, fmt, ap); }

void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

// glibc's fortified headers turn syslog calls into this one, so code built with them would bypass
// the plain replacement. The extra int is a fortify flag and isn't needed here.
void __syslog_chk(int priority, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

void __vsyslog_chk(int priority, int, const char *fmt, va_list ap) { record(priority, fmt, ap); }

void *help_calloc(size_t count, size_t size, const char *file, int line) {
    using Fn = void *(*)(size_t, size_t, const char *, int);
    // Looks up the next definition after this one in library search order; calling help_calloc by
    // name would recurse.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "help_calloc"));
    // Counted before the failure check, so refused calls show in allocCalls() and lastAllocSize()
    // too.
    ++g_allocCalls;
    g_lastAllocSize = count * size;
    // Armed with 2, the first call lowers the counter to 1 and succeeds, the second lowers it to 0
    // and fails, and later calls succeed because the counter is no longer above 0.
    if (g_failAll || (g_failNth > 0 && --g_failNth == 0))
        return nullptr;
    return real ? real(count, size, file, line) : std::calloc(count, size);
}

}  // extern "C"

namespace vyn::test {

SyslogCapture::SyslogCapture() {
    g_entries.clear();
    g_capturing = true;
}
SyslogCapture::~SyslogCapture() {
    g_capturing = false;
    g_entries.clear();
}
// Refers to the shared vector, which the destructor clears, so copy what must outlive the capture.
const std::vector<SyslogEntry> &SyslogCapture::entries() const { return g_entries; }

AllocFailure::AllocFailure(int nth) { g_failNth = nth; }
AllocFailure AllocFailure::all() {
    AllocFailure f(0);
    g_failAll = true;
    return f;
}
AllocFailure::~AllocFailure() {
    g_failNth = 0;
    g_failAll = false;
}

long allocCalls() { return g_allocCalls; }
size_t lastAllocSize() { return g_lastAllocSize; }

uint8_t *newRootAttribute(const uint8_t *payload, size_t size) {
    // The 4-byte header counts in the length, which fills the three bytes after the type, highest
    // first. A payload of 5 gives 9, stored as 0, 0, 9.
    const size_t rootLen = size + 4;
    auto *root = static_cast<uint8_t *>(std::malloc(rootLen));
    if (root == nullptr)
        std::abort();
    root[0] = BLOBMSG_TYPE_TABLE;
    root[1] = static_cast<uint8_t>(rootLen >> 16);
    root[2] = static_cast<uint8_t>(rootLen >> 8);
    root[3] = static_cast<uint8_t>(rootLen);
    // Lets payload be null when size is 0, which memcpy doesn't allow.
    if (size != 0)
        std::memcpy(root + 4, payload, size);
    return root;
}

std::vector<uint8_t> rootBytes(const blob_buf &buf) {
    const auto *p = reinterpret_cast<const uint8_t *>(buf.head);
    return std::vector<uint8_t>(p, p + blob_raw_len(buf.head));
}

bool extendBuffer(blob_buf *buf, int delta) {
    void *p = std::realloc(buf->buf, static_cast<size_t>(buf->buflen + delta));
    // realloc leaves the old block in place when it fails, so buf is still usable.
    if (p == nullptr)
        return false;
    // Clears only the new part: with buflen 256 and delta 256, bytes 256 to 511.
    std::memset(static_cast<char *>(p) + buf->buflen, 0, static_cast<size_t>(delta));
    buf->buf = p;
    buf->buflen += delta;
    return true;
}

MsgHeader newMessage(uint32_t subOper, uint32_t mainOper, uint32_t owner, int32_t reservd) {
    MsgHeader msg{};
    msg.MainOper = mainOper;
    msg.SubOper = subOper;
    msg.Owner = owner;
    msg.ReservdFlag = reservd;
    void *head = nullptr;
    switch (help_msgFlavour(subOper)) {
        // An empty list's anchor must point to itself; zeroed memory alone would leave null links
        // for the list walks to follow.
        case HELP_FLAVOUR_VALUE: head = std::calloc(1, sizeof(ObjList)); INIT_LIST_HEAD(&static_cast<ObjList *>(head)->ObjLink); break;
        case HELP_FLAVOUR_ATTR: head = std::calloc(1, sizeof(ObjAttrList)); INIT_LIST_HEAD(&static_cast<ObjAttrList *>(head)->ObjLink); break;
        case HELP_FLAVOUR_ACS: head = std::calloc(1, sizeof(ObjACSList)); INIT_LIST_HEAD(&static_cast<ObjACSList *>(head)->ObjLink); break;
        case HELP_FLAVOUR_NONE: break;
    }
    msg.ObjListHead = head;
    return msg;
}

void fillValueMessage(MsgHeader &msg, int objects, int params) {
    // Needs a message of the value flavour, since the head is cast without a check.
    auto *head = static_cast<ObjList *>(msg.ObjListHead);
    char name[64], value[64];
    for (int o = 0; o < objects; ++o) {
        std::snprintf(name, sizeof(name), "Device.Sample.Object.%d.", o);
        ObjList *obj = help_addObjList(head, name, static_cast<uint16_t>(o), 7, 2, 0);
        for (int p = 0; p < params; ++p) {
            std::snprintf(name, sizeof(name), "ParameterName%011d", p);
            // Numbers run on across objects, so values differ within a message: with params = 3,
            // object 2 and parameter 1 give 2 * 3 + 1 = 7.
            std::snprintf(value, sizeof(value), "value-%010d", o * params + p);
            help_addParamList(obj, name, static_cast<int16_t>(p), value, 0);
        }
    }
}

size_t countObjects(const MsgHeader &msg) {
    if (msg.ObjListHead == nullptr)
        return 0;
    const list_head *anchor = nullptr;
    switch (help_msgFlavour(msg.SubOper)) {
        case HELP_FLAVOUR_VALUE: anchor = &static_cast<ObjList *>(msg.ObjListHead)->ObjLink; break;
        case HELP_FLAVOUR_ATTR: anchor = &static_cast<ObjAttrList *>(msg.ObjListHead)->ObjLink; break;
        case HELP_FLAVOUR_ACS: anchor = &static_cast<ObjACSList *>(msg.ObjListHead)->ObjLink; break;
        case HELP_FLAVOUR_NONE: return 0;
    }
    size_t n = 0;
    // The anchor isn't an object, so an empty list counts 0.
    for (const list_head *p = anchor->next; p != anchor; p = p->next)
        ++n;
    return n;
}

}  // namespace vyn::test
