#include "bus/answer_relay.h"

#include <poll.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/no_function_check.h"

namespace vyn::bus {

AnswerRelay::~AnswerRelay() {
    while (Part *part = head_) {
        head_ = part->next;
        std::free(part);
    }
}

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
    if (head_ == nullptr && !inputWaiting()) {
        handOver(req, type, msg);
        return;
    }
    const size_t size = blob_pad_len(msg);
    while (head_ != nullptr && held_ + size > kSetAsideBytes)
        deliverOne(req);
    auto *part = size <= kSetAsideBytes ? static_cast<Part *>(std::malloc(sizeof(Part) + size)) : nullptr;
    if (part == nullptr) {
        // too large to set aside, or no room: what waits goes first
        flush(req);
        handOver(req, type, msg);
        return;
    }
    part->next = nullptr;
    part->type = type;
    part->size = size;
    std::memcpy(part->bytes, msg, size);
    *tail_ = part;
    tail_ = &part->next;
    held_ += size;
    while (head_ != nullptr && !inputWaiting())
        deliverOne(req);
}

void AnswerRelay::deliverOne(ubus_request *req) {
    Part *part = head_;
    head_ = part->next;
    if (head_ == nullptr)
        tail_ = &head_;
    held_ -= part->size;
    handOver(req, part->type, reinterpret_cast<blob_attr *>(part->bytes));
    std::free(part);
}

void AnswerRelay::flush(ubus_request *req) {
    while (head_ != nullptr)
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
