#include "bus/answer_relay.h"

#include <poll.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/no_function_check.h"

namespace vyn::bus {

HeldParts::~HeldParts() {
    while (Part *part = head_) {
        head_ = part->next;
        std::free(part);
    }
}

bool HeldParts::push(int type, const blob_attr *msg) {
    const size_t size = blob_pad_len(msg);
    auto *part = static_cast<Part *>(std::malloc(sizeof(Part) + size));
    if (part == nullptr)
        return false;
    part->next = nullptr;
    part->type = type;
    part->size = size;
    std::memcpy(part->bytes, msg, size);
    *tail_ = part;
    tail_ = &part->next;
    bytes_ += size;
    return true;
}

HeldParts::Part *HeldParts::pop() {
    Part *part = head_;
    head_ = part->next;
    if (head_ == nullptr)
        tail_ = &head_;
    bytes_ -= part->size;
    return part;
}

AnswerRelay::~AnswerRelay() = default;

void AnswerRelay::bind(Request &r) {
    r.relay = this;
    r.req.data_cb = onData;
    r.req.priv = priv_;
}

void AnswerRelay::onData(ubus_request *req, int type, blob_attr *msg) {
    reinterpret_cast<Request *>(req)->relay->take(req, type, msg);
}

bool AnswerRelay::inputWaiting() const {
    pollfd pfd{ctx_->sock.fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

void AnswerRelay::take(ubus_request *req, int type, blob_attr *msg) {
    if (cb_ == nullptr || msg == nullptr)
        return;
    tally_.add(msg);
    if (held_.empty() && !inputWaiting()) {
        handOver(req, type, msg);
        return;
    }
    const size_t size = blob_pad_len(msg);
    while (!held_.empty() && held_.bytes() + size > kSetAsideBytes)
        deliverOne(req);
    if (size > kSetAsideBytes || !held_.push(type, msg)) {
        // too large to set aside, or no room: what waits goes first
        flush(req);
        handOver(req, type, msg);
        return;
    }
    while (!held_.empty() && !inputWaiting())
        deliverOne(req);
}

void AnswerRelay::deliverOne(ubus_request *req) {
    HeldParts::Part *part = held_.pop();
    handOver(req, part->type, part->msg());
    std::free(part);
}

void AnswerRelay::flush(ubus_request *req) {
    while (!held_.empty())
        deliverOne(req);
}

VYN_NO_FUNCTION_CHECK void AnswerRelay::handOver(ubus_request *req, int type, blob_attr *msg) {
    cb_(req, type, msg);
}

void describeIncomplete(const PartTally &tally, char *text, size_t size, const char *obj,
                        const char *method) {
    if (tally.announcements() == 0)
        std::snprintf(text, size,
                      "Incomplete answer from %s %s: %u part(s), %" PRIu64
                      " bytes received, no \"MsgSize\" announced",
                      obj, method, tally.parts(), tally.bytes());
    else
        std::snprintf(text, size,
                      "Incomplete answer from %s %s: %u part(s), %" PRIu64
                      " bytes received against %" PRIu64 " announced in \"MsgSize\"%s",
                      obj, method, tally.parts(), tally.bytes(), tally.announced(),
                      tally.open() ? ", and a message without its last part" : "");
}

void AnswerRelay::describe(char *text, size_t size, const char *obj, const char *method) const {
    describeIncomplete(tally_, text, size, obj, method);
}

}  // namespace vyn::bus
