// The caller's side of an answer: the parts of every answer to one send go
// through an AnswerRelay, which passes them on to the caller's handler and
// tallies them (part_tally.h), so that the send can tell an answer that
// lost parts from a whole one.
//
// A daemon queues what it forwards to a client that does not read, up to a
// limit (upstream's ubusd drops what passes it, ours stops reading the
// sender). So that a handler that takes its time does not leave the
// answer's later parts in the daemon, a part that comes while more input
// is already waiting on the socket is copied aside and handed over once
// the socket is empty; the parts set aside never hold more than
// kSetAsideBytes (the oldest are handed over first to make room). With
// nothing waiting, a part goes to the handler as soon as it is in. Nothing
// here waits: the relay only looks whether input is there.
//
// Use: one relay per send, on the context the invocations use. Each
// invocation's request is a Request whose req is bound with bind() before
// it is completed; the relay's data handler takes the parts, and flush()
// hands over what is set aside once the request has completed (from the
// code that waited for it, or from its complete_cb). verdict() then judges
// all the answers taken so far. Without a handler the answers are neither
// read nor judged. A relay is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/part_tally.h"
#include "libvynhelper.h"

namespace vyn::bus {

// The text of the report of an answer that lost parts, as tally saw it,
// without the log prefix, into text (size bytes, always terminated).
void describeIncomplete(const PartTally &tally, char *text, size_t size, const char *obj,
                        const char *method);

// Answer parts copied aside, oldest first, and the bytes they take.
class HeldParts {
 public:
    struct Part {
        Part *next;
        int type;
        size_t size;
        alignas(4) uint8_t bytes[];
        blob_attr *msg() { return reinterpret_cast<blob_attr *>(bytes); }
    };

    HeldParts() = default;
    ~HeldParts();
    HeldParts(const HeldParts &) = delete;
    HeldParts &operator=(const HeldParts &) = delete;

    bool empty() const { return head_ == nullptr; }
    size_t bytes() const { return bytes_; }
    // Copies msg in after the others; false when there is no memory for it.
    bool push(int type, const blob_attr *msg);
    // Takes the oldest part out (the set must not be empty); the caller
    // frees it with std::free once it is handed over.
    Part *pop();

 private:
    Part *head_ = nullptr;
    Part **tail_ = &head_;
    size_t bytes_ = 0;
};

class AnswerRelay {
 public:
    static constexpr size_t kSetAsideBytes = size_t{1} << 20;

    // An invocation whose answers the relay takes: the ubus request first,
    // so that the relay's data handler finds its relay from the request.
    struct Request {
        ubus_request req;
        AnswerRelay *relay;
    };

    AnswerRelay(ubus_context *ctx, ubus_data_handler_t cb, void *priv) : ctx_(ctx), cb_(cb), priv_(priv) {}
    ~AnswerRelay();
    AnswerRelay(const AnswerRelay &) = delete;
    AnswerRelay &operator=(const AnswerRelay &) = delete;

    // Points the request's data handler and private pointer (the caller's)
    // at this relay; after ubus_invoke_async, before the request completes.
    void bind(Request &r);
    // Hands over, in order, every part set aside for the request.
    void flush(ubus_request *req);

    // Whole without a handler: nothing was judged.
    Verdict verdict() const { return cb_ != nullptr ? tally_.verdict() : Verdict::Whole; }
    const PartTally &tally() const { return tally_; }
    // The text of the report of an answer that lost parts, without the log
    // prefix, into text (size bytes, always terminated).
    void describe(char *text, size_t size, const char *obj, const char *method) const;

 private:
    static void onData(ubus_request *req, int type, blob_attr *msg);
    void take(ubus_request *req, int type, blob_attr *msg);
    bool inputWaiting() const;
    void deliverOne(ubus_request *req);
    void handOver(ubus_request *req, int type, blob_attr *msg);

    ubus_context *ctx_;
    ubus_data_handler_t cb_;
    void *priv_;
    PartTally tally_;
    HeldParts held_;
};

}  // namespace vyn::bus
