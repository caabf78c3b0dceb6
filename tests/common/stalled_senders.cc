/*
 * Forks children that each connect to the bus, send a fixed number of request parts and then hang
 * with the connection still open. They share one pipe: a child writes the status of each call into
 * it as an int, and the parent, which keeps just the read end, gathers them in collect(). The
 * expected total is set once the forks are done, so collect() can tell a full set from a pause.
 * kill() ends and reaps the children, and the destructor runs it.
 */
#include "stalled_senders.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "libhelper.h"
#include "reference_encoder.h"
#include "test_support.h"
#include "test_util.h"

#include <libubus.h>

namespace vyn::test {
namespace {

// Part k of sender s: a message of objects x params without its "MsgSize".
void buildPart(blob_buf *buf, int s, int k, int objects, int params) {
    MsgHeader msg = newMessage(4);
    auto *head = static_cast<ObjList *>(msg.ObjListHead);
    char name[64], value[64];
    for (int o = 0; o < objects; ++o) {
        std::snprintf(name, sizeof name, "Device.Stalled.%d.%d.%d.", s, k, o);
        ObjList *obj = help_addObjList(head, name, 1, 2, 3, 4);
        for (int p = 0; p < params; ++p) {
            std::snprintf(name, sizeof name, "ParameterName%011d", p);
            std::snprintf(value, sizeof value, "value-%010d", p);
            help_addParamList(obj, name, p, value, 0);
        }
    }
    referenceEncode(buf, msg);
    help_delMsg(&msg, 1);
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, buf->head, rem) {
        if (std::strcmp(blobmsg_name(a), "MsgSize") == 0) {
            // Cuts the root's length to the offset of "MsgSize", so that attribute and what
            // follows drop out without moving a byte.
            blob_set_raw_len(buf->head, static_cast<unsigned>(reinterpret_cast<char *>(a) -
                                                              reinterpret_cast<char *>(buf->head)));
            break;
        }
    }
}

[[noreturn]] void sendAndStop(const std::string &socket, const char *obj, const char *method, int s,
                              int parts, int objects, int params, int out) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ubus_context *ctx = ubus_connect(socket.c_str());
    uint32_t id = 0;
    if (ctx == nullptr || ubus_lookup_id(ctx, obj, &id) != 0)
        _exit(1);
    for (int k = 0; k < parts; ++k) {
        blob_buf buf{};
        buildPart(&buf, s, k, objects, params);
        const int status = ubus_invoke(ctx, id, method, buf.head, nullptr, nullptr, 5000);
        blob_buf_free(&buf);
        // An int is far below PIPE_BUF, so writes from several children never interleave.
        if (write(out, &status, sizeof status) != sizeof status)
            _exit(1);
    }
    close(out);
    for (;;)
        pause();
}

}  // namespace

StalledSenders::StalledSenders(const std::string &socket, const char *obj, const char *method, int n,
                               int parts, int objects, int params) {
    int p[2];
    // On failure fd_ stays -1 and no child exists, so collect() returns true with no statuses.
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    for (int s = 0; s < n; ++s) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            sendAndStop(socket, obj, method, s, parts, objects, params, p[1]);
        }
        if (pid > 0)
            pids_.push_back(pid);
    }
    // With the parent's write end left open, read() would never report the end of the pipe.
    close(p[1]);
    fd_ = p[0];
    expected_ = pids_.size() * static_cast<size_t>(parts);
}

bool StalledSenders::collect(int timeoutMs) {
    // The time-out starts afresh for each status.
    while (fd_ >= 0 && statuses_.size() < expected_ && readableWithin(fd_, timeoutMs)) {
        int status = 0;
        if (read(fd_, &status, sizeof status) != sizeof status) {
            close(fd_);
            fd_ = -1;
            break;
        }
        statuses_.push_back(status);
    }
    return fd_ < 0 || statuses_.size() == expected_;
}

StalledSenders::~StalledSenders() { kill(); }

void StalledSenders::kill() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    // Signals all children before waiting for the first, so they end in parallel; clearing the
    // list keeps a repeated call from signalling a reused pid.
    for (pid_t pid : pids_)
        ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
        waitChild(pid);
    pids_.clear();
}

}  // namespace vyn::test
