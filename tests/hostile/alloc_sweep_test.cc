// Allocation-failure sweeps: every allocation that an encoder, decoder or
// sender makes is made to fail in turn (the Nth malloc/calloc/realloc of the
// call, for every N up to the number the call makes when nothing fails), and
// each time the call must return its documented status, leave its outputs
// well-formed (a shorter message, never one with a hole; a list that holds a
// part of the message and can be freed), and leave nothing allocated once its
// outputs are released.
//
// The allocator is counting_alloc.h's: it counts and fails allocations of
// the calling thread only, in the library, libubox and libubus alike, and
// its live count is the leak balance. The ASan build runs the same sweeps
// with LeakSanitizer watching too.
//
// Each operation is one row of a table (kCodecRows, kBusRows): a name and a
// factory for an Operation, whose run() makes the call under the watch,
// check() judges the outcome (status, outputs) and release() frees the
// outputs. Adding an encoder or decoder is one more row with its factory.
//
// The senders connect through default_socket.h's ubus_connect (to the
// fixture's daemon) and their pause between connection attempts goes through
// this executable's sleep(), which does not wait during a sweep, so that
// failing the connection's own allocations costs no time.
#include <gtest/gtest.h>

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libubus.h>

#include "bus_server.h"
#include "counting_alloc.h"
#include "default_socket.h"
#include "hostile_support.h"
#include "libhelper.h"
#include "test_support.h"
#include "ubusd_fixture.h"

namespace {

std::atomic<bool> g_quickSleep{false};

}  // namespace

extern "C" unsigned int sleep(unsigned int seconds) {
    if (g_quickSleep)
        return 0;
    timespec ts{static_cast<time_t>(seconds), 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}

namespace {

using namespace vyn::test;

// One call under test. run() makes it (under the watch) and returns its
// status; check() judges status and outputs, knowing whether an allocation
// was made to fail; release() frees the outputs.
class Operation {
  public:
    virtual ~Operation() = default;
    virtual int run() = 0;
    virtual void check(int status, bool failed) = 0;
    virtual void release() {}
};

struct Row {
    const char *name;
    std::function<std::unique_ptr<Operation>()> make;
};

// The library's log statements write nowhere while it lives: failure paths
// log, and the captured or sent lines would be allocations of the test's own.
class QuietLog {
  public:
    QuietLog() : saved_(unlibvynhelperLogType) { unlibvynhelperLogType = 0; }
    ~QuietLog() { unlibvynhelperLogType = saved_; }

  private:
    uint16_t saved_;
};

struct SweepResult {
    long allocations = 0;  // made by one call when nothing fails
    long swept = 0;        // failures injected
};

// Runs the row once without failure, then once with each of its allocations
// failing. Stops at the first allocation whose outcome fails a check.
SweepResult sweep(const Row &row) {
    SweepResult result;
    QuietLog quiet;
    // A send over the bus sets answer parts aside only when more input is
    // already waiting as one comes in, so a run may make fewer allocations
    // than the first one did: a run that ended before its nth allocation is
    // made again, a few times; when it still makes fewer, it was checked as
    // a whole run (nothing failed in it) and the sweep has failed every
    // allocation that run made.
    constexpr int kRunsPerAllocation = 8;
    for (long n = 0; n == 0 || n <= result.allocations; ++n) {
        SCOPED_TRACE(std::string(row.name) + ", allocation " + std::to_string(n) + " failing");
        std::unique_ptr<Operation> op;
        long liveBefore = 0;
        int status = 0;
        bool failed = false;
        for (int attempt = 0; attempt < kRunsPerAllocation; ++attempt) {
            if (op) {
                op->release();
                op.reset();
            }
            op = row.make();
            liveBefore = AllocWatch::live();
            g_quickSleep = true;
            AllocWatch watch(n);
            status = op->run();
            watch.stop();
            failed = watch.injected();
            if (n == 0)
                result.allocations = watch.calls();
            if (n == 0 || failed || watch.calls() >= n)
                break;
        }
        g_quickSleep = false;
        op->check(status, failed);
        op->release();
        op.reset();
        EXPECT_EQ(AllocWatch::live(), liveBefore) << "blocks left allocated";
        if (testing::Test::HasFailure()) {
            AllocWatch::forgetAll();
            break;
        }
        if (n > 0 && !failed) {
            std::printf("[ sweep    ] %s: the runs made %ld allocations, not %ld\n", row.name, n - 1,
                        result.allocations);
            break;
        }
        if (n > 0)
            ++result.swept;
    }
    return result;
}

void report(const Row &row, const SweepResult &r) {
    std::printf("[ sweep    ] %-50s %5ld allocations, %5ld failures injected\n", row.name, r.allocations,
                r.swept);
}

// ---- codec rows -----------------------------------------------------------

// An encoder's buffer after a run: the whole message; or, after a failed
// allocation, no storage at all (a fresh buffer whose first block could not
// be had) or a valid message cut after one of its top-level attributes.
void expectWholeOrCut(const blob_buf &buf, const std::vector<uint8_t> &full, bool failed, bool used) {
    std::vector<uint8_t> got = rootOf(buf);
    if (!failed) {
        EXPECT_TRUE(got == full) << got.size() << " bytes, expected " << full.size();
    } else if (buf.head == nullptr) {
        EXPECT_EQ(buf.buf, nullptr);
        EXPECT_FALSE(used) << "a used buffer always has room for the root";
    } else {
        EXPECT_TRUE(isAttrPrefix(got, full)) << "not a shorter message: " << toHex(got.data(), std::min<size_t>(got.size(), 256));
        EXPECT_LT(got.size(), full.size()) << "a failed allocation went unnoticed";
    }
}

// A buffer that held a small message before.
void useBuffer(blob_buf &buf) {
    blob_buf_init(&buf, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&buf, "ReturnStatus", "Success");
}

// help_objListToBlob without a bus into a fresh or a used buffer: always 0;
// the buffer holds the whole message or, after a failure, a valid message cut
// after one of its top-level attributes (nothing more is written once an
// attribute could not be added), or no storage at all when even the first
// allocation failed.
class EncodeOp : public Operation {
  public:
    EncodeOp(const char *vector, bool usedBuffer) : msg_(loadMessage(vector)), used_(usedBuffer) {
        blob_buf ref{};
        help_objListToBlob(&ref, &msg_, nullptr, nullptr);
        full_ = rootOf(ref);
        blob_buf_free(&ref);
        if (used_)
            useBuffer(buf_);
    }
    ~EncodeOp() override { help_delMsg(&msg_, 1); }
    int run() override { return help_objListToBlob(&buf_, &msg_, nullptr, nullptr); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        expectWholeOrCut(buf_, full_, failed, used_);
    }
    void release() override { blob_buf_free(&buf_); }

  private:
    MsgHeader msg_;
    bool used_;
    std::vector<uint8_t> full_;
    blob_buf buf_{};
};

// help_RetStBlobMsg into a fresh buffer: 0 and "ReturnStatus", or negative
// when the buffer could not take it.
class StatusReplyOp : public Operation {
  public:
    int run() override { return help_RetStBlobMsg(&buf_, 1); }
    void check(int status, bool failed) override {
        if (!failed) {
            EXPECT_EQ(status, 0);
            ASSERT_NE(buf_.head, nullptr);
            blob_attr *a = static_cast<blob_attr *>(blob_data(buf_.head));
            EXPECT_STREQ(blobmsg_name(a), "ReturnStatus");
            EXPECT_STREQ(blobmsg_get_string(a), "Success");
        } else {
            EXPECT_LT(status, 0);
            if (buf_.head != nullptr) {
                EXPECT_EQ(blob_len(buf_.head), 0u) << "a failed reply holds no attribute";
            }
        }
    }
    void release() override { blob_buf_free(&buf_); }

  private:
    blob_buf buf_{};
};

// help_blobToObjList of a vector: always 0, counters 0, texts terminated;
// what is decoded is the vector's list less what could not be allocated,
// and it all frees with help_delMsg.
class DecodeOp : public Operation {
  public:
    explicit DecodeOp(const char *vector) : bytes_(vectorBytes(vector)), root_(bytes_) {
        MsgHeader whole = loadMessage(vector);
        subOper_ = whole.SubOper;
        full_ = summarize(whole);
        help_delMsg(&whole, 1);
        msg_ = newMessage(subOper_);
    }
    ~DecodeOp() override { help_delMsg(&msg_, 1); }
    int run() override { return help_blobToObjList(root_.attr(), &msg_); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(nMsgHeaderCount, 0);
        EXPECT_EQ(nObjParamCount, 0);
        msg_.SubOper = subOper_;
        EXPECT_TRUE(textsTerminated(msg_));
        std::vector<ObjSummary> got = summarize(msg_);
        if (!failed)
            EXPECT_TRUE(got == full_);
        else
            EXPECT_TRUE(isSubList(got, full_));
    }
    void release() override { help_delMsg(&msg_, 0); }

  private:
    std::vector<uint8_t> bytes_;
    ExactBlock root_;
    uint32_t subOper_ = 0;
    std::vector<ObjSummary> full_;
    MsgHeader msg_{};
};

// The inspection walks allocate nothing; their rows keep it that way.
class InspectOp : public Operation {
  public:
    explicit InspectOp(const char *vector) : bytes_(vectorBytes(vector)), root_(bytes_) {}
    int run() override {
        DataModStat stat{};
        help_blobToDataModStat(root_.attr(), &stat);
        return static_cast<int>(help_getMsgType(static_cast<blob_attr *>(blob_data(root_.attr())),
                                                static_cast<uint32_t>(blob_len(root_.attr()))));
    }
    void check(int status, bool) override { EXPECT_EQ(status, 4); }

  private:
    std::vector<uint8_t> bytes_;
    ExactBlock root_;
};

// A bare parameter list of n records whose buffer grows several times on
// the way: texts of 40 to 140 bytes, ParamFlag alternating 1 (a string) and
// 0 (an integer, its value a number) as a flat list wants them.
ParamList *generatedParams(int n) {
    ParamList *head = HELP_CREATE_PARAM();
    for (int i = 0; i < n; ++i) {
        const std::string name = "Param" + std::to_string(i);
        const std::string value = i % 2 == 0 ? std::string(40 + 5 * i, static_cast<char>('a' + i % 26))
                                             : std::to_string(-1000 * i);
        help_paramListOnly(head, name.c_str(), 0, value.c_str(), i % 2 == 0 ? 1 : 0);
    }
    return head;
}

// An encoder into a fresh or a used buffer. The derived row calls start()
// once its record is ready, with the call that writes the record into a
// buffer; the whole message is what that writes when nothing fails.
// Standard output is quiet for the encoders' overload notices.
class IntoBufferOp : public Operation {
  public:
    void release() override { blob_buf_free(&buf_); }

  protected:
    explicit IntoBufferOp(bool usedBuffer) : used_(usedBuffer) {}
    void start(std::function<int(blob_buf *)> encode) {
        encode_ = std::move(encode);
        blob_buf ref{};
        {
            QuietFd quiet(STDOUT_FILENO);
            encode_(&ref);
        }
        full_ = rootOf(ref);
        blob_buf_free(&ref);
        if (used_)
            useBuffer(buf_);
    }
    int run() override {
        QuietFd quiet(STDOUT_FILENO);
        return encode_(&buf_);
    }
    void expectWholeOrCut(bool failed) const { ::expectWholeOrCut(buf_, full_, failed, used_); }

    std::function<int(blob_buf *)> encode_;
    bool used_;
    std::vector<uint8_t> full_;
    blob_buf buf_{};
};

// help_notifyListToBlob of a notification into a fresh or a used buffer:
// always 0; the whole message, or a shorter one that ends after
// "nid", after "type" or after a whole pair (the receiver pairs the texts by
// their order: a name without its value would shift every later pair).
class NotifyEncodeOp : public IntoBufferOp {
  public:
    NotifyEncodeOp(NotifyList list, bool usedBuffer) : IntoBufferOp(usedBuffer), list_(list) {
        start([this](blob_buf *b) { return help_notifyListToBlob(b, &list_); });
    }
    ~NotifyEncodeOp() override { help_delParam(list_.ParamListHead, HELP_DELPARAM_ALL); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        expectWholeOrCut(failed);
        const size_t attrs = topLevelCount(rootOf(buf_));
        EXPECT_TRUE(attrs <= 2 || attrs % 2 == 0) << attrs << " attributes: a name without its value";
    }

  private:
    NotifyList list_;
};

// help_blobToNotifyList of a vector: always 0, the numbers always read; a
// new list holding the pairs less those that could not be allocated, or no
// list at all (NULL) when its head could not be.
class NotifyDecodeOp : public Operation {
  public:
    explicit NotifyDecodeOp(const char *vector) : bytes_(vectorBytes(vector)), root_(bytes_) {
        NotifyList whole = loadNotify(vector);
        id_ = whole.NotifyId;
        type_ = whole.NotifyType;
        full_ = paramRows(whole.ParamListHead);
        help_delParam(whole.ParamListHead, HELP_DELPARAM_ALL);
    }
    int run() override { return help_blobToNotifyList(root_.attr(), &list_); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(list_.NotifyId, id_);
        EXPECT_EQ(list_.NotifyType, type_);
        if (list_.ParamListHead == nullptr) {
            EXPECT_TRUE(failed) << "no list although nothing failed";
            return;
        }
        bool textsOk = false;
        std::vector<std::string> got = paramRows(list_.ParamListHead, &textsOk);
        EXPECT_TRUE(textsOk);
        if (!failed)
            EXPECT_TRUE(got == full_);
        else
            EXPECT_TRUE(isSubsequence(got, full_));
    }
    void release() override {
        if (list_.ParamListHead != nullptr)
            help_delParam(list_.ParamListHead, HELP_DELPARAM_ALL);
    }

  private:
    std::vector<uint8_t> bytes_;
    ExactBlock root_;
    uint32_t id_ = 0;
    uint8_t type_ = 0;
    std::vector<std::string> full_;
    NotifyList list_{1, 1, nullptr};
};

// help_constructBlobMessageFromParamList of a list into a fresh or a used
// buffer: 0 and the whole message, or -1 after a failure with a
// shorter message in the buffer (or no storage, a fresh buffer whose first
// block could not be had), never one with a hole.
class FlatEncodeOp : public IntoBufferOp {
  public:
    FlatEncodeOp(ParamList *head, bool usedBuffer) : IntoBufferOp(usedBuffer), head_(head) {
        start([this](blob_buf *b) { return help_constructBlobMessageFromParamList(b, head_); });
    }
    ~FlatEncodeOp() override { help_delParam(head_, HELP_DELPARAM_ALL); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, failed ? -1 : 0);
        expectWholeOrCut(failed);
    }

  private:
    ParamList *head_;
};

// help_constructParamListFromBlob of a vector into an empty list: always 0;
// the vector's parameters less those that could not be allocated, in order.
class FlatDecodeOp : public Operation {
  public:
    explicit FlatDecodeOp(const char *vector) : bytes_(vectorBytes(vector)), root_(bytes_) {
        ParamList *whole = loadFlat(vector);
        full_ = paramRows(whole);
        help_delParam(whole, HELP_DELPARAM_ALL);
    }
    ~FlatDecodeOp() override { help_delParam(head_, HELP_DELPARAM_ALL); }
    int run() override { return help_constructParamListFromBlob(root_.attr(), head_); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        bool textsOk = false;
        std::vector<std::string> got = paramRows(head_, &textsOk);
        EXPECT_TRUE(textsOk);
        if (!failed)
            EXPECT_TRUE(got == full_);
        else
            EXPECT_TRUE(isSubsequence(got, full_));
    }
    void release() override { help_delParam(head_, HELP_DELPARAM_RECORDS); }

  private:
    std::vector<uint8_t> bytes_;
    ExactBlock root_;
    std::vector<std::string> full_;
    ParamList *head_ = HELP_CREATE_PARAM();
};

// help_WsdDataToBlob of a vector's record into a buffer without storage:
// always 0; the whole message, or a shorter one (the four values come only
// after the whole message, never after a message cut short).
class WsdEncodeOp : public IntoBufferOp {
  public:
    explicit WsdEncodeOp(const char *vector) : IntoBufferOp(false), data_(loadWsd(vector)) {
        start([this](blob_buf *b) { return help_WsdDataToBlob(b, &data_); });
    }
    ~WsdEncodeOp() override { help_delMsg(&data_.Msg, 1); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        expectWholeOrCut(failed);
    }

  private:
    WsdData data_;
};

// help_blobToWsdData of a vector: 0 with the four values, the sender's
// header and "MsgSize" and the vector's objects less what could not be
// allocated; or -1, the record untouched, when the list head could not be
// allocated.
class WsdDecodeOp : public Operation {
  public:
    explicit WsdDecodeOp(const char *vector) : bytes_(vectorBytes(vector)), root_(bytes_) {
        std::memset(&data_, 0x5a, sizeof data_);  // fields of keys absent keep it
        untouched_ = data_;
        QuietFd quiet(STDOUT_FILENO);  // the decoder prints the "action" byte
        WsdData whole = data_;
        help_blobToWsdData(root_.attr(), &whole);
        whole_ = whole;
        full_ = summarize(whole.Msg);
        help_delMsg(&whole.Msg, 1);
        whole_.Msg.ObjListHead = nullptr;
    }
    ~WsdDecodeOp() override { release(); }
    int run() override {
        QuietFd quiet(STDOUT_FILENO);
        const int status = help_blobToWsdData(root_.attr(), &data_);
        decoded_ = status == 0;
        return status;
    }
    void check(int status, bool failed) override {
        if (status == -1) {
            EXPECT_TRUE(failed) << "-1 although nothing failed";
            EXPECT_EQ(std::memcmp(&data_, &untouched_, sizeof data_), 0) << "the record was changed";
            return;
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(nMsgHeaderCount, 0);
        EXPECT_EQ(nObjParamCount, 0);
        EXPECT_EQ(data_.WsProtoId, whole_.WsProtoId);
        EXPECT_EQ(data_.Action, whole_.Action);
        EXPECT_EQ(data_.Timer, whole_.Timer);
        EXPECT_EQ(data_.Instance, whole_.Instance);
        // A table whose walk could not get its memory is skipped whole (the
        // message's, or its "Mgh"): the header words stay preset, and
        // "MsgSize" unread.
        auto words = [](const MsgHeader &m) {
            return std::vector<int64_t>{m.MainOper, m.SubOper, m.Owner, m.ReservdFlag};
        };
        const std::vector<int64_t> preset{1, 4, 4, 1};
        if (!failed) {
            EXPECT_EQ(words(data_.Msg), words(whole_.Msg));
            EXPECT_EQ(data_.Msg.MsgSize, whole_.Msg.MsgSize);
        } else {
            EXPECT_TRUE(words(data_.Msg) == words(whole_.Msg) || words(data_.Msg) == preset);
            EXPECT_TRUE(data_.Msg.MsgSize == whole_.Msg.MsgSize || data_.Msg.MsgSize == 0);
        }
        ASSERT_NE(data_.Msg.ObjListHead, nullptr);
        EXPECT_TRUE(textsTerminated(data_.Msg));
        std::vector<ObjSummary> got = summarize(data_.Msg);
        if (!failed)
            EXPECT_TRUE(got == full_);
        else
            EXPECT_TRUE(isSubList(got, full_));
    }
    void release() override {
        if (decoded_)
            help_delMsg(&data_.Msg, 1);
        decoded_ = false;
    }

  private:
    std::vector<uint8_t> bytes_;
    ExactBlock root_;
    WsdData whole_{};
    std::vector<ObjSummary> full_;
    WsdData data_{};
    WsdData untouched_{};
    bool decoded_ = false;
};

// help_getJsonFormat of a vector's message: 0 and the whole text, or -212
// with the result place untouched.
class RenderOp : public Operation {
  public:
    explicit RenderOp(const char *vector) : msg_(loadMessage(vector)) {
        char *text = nullptr;
        help_getJsonFormat(&msg_, &text);
        full_ = text != nullptr ? text : "";
        std::free(text);
    }
    ~RenderOp() override { help_delMsg(&msg_, 1); }
    int run() override { return help_getJsonFormat(&msg_, &text_); }
    void check(int status, bool failed) override {
        if (failed) {
            EXPECT_EQ(status, -212);
            EXPECT_EQ(text_, untouched()) << "the result place was written";
            return;
        }
        EXPECT_EQ(status, 0);
        ASSERT_NE(text_, untouched());
        EXPECT_EQ(std::string(text_), full_);
    }
    void release() override {
        if (text_ != untouched())
            std::free(text_);
        text_ = untouched();
    }

  private:
    static char *untouched() {
        static char mark;
        return &mark;
    }
    MsgHeader msg_;
    std::string full_;
    char *text_ = untouched();
};

// help_printMsg: its last write's result; it allocates nothing (standard
// error is unbuffered, standard output's buffer is there already).
class PrintOp : public Operation {
  public:
    explicit PrintOp(const char *vector) : msg_(loadMessage(vector)) {}
    ~PrintOp() override { help_delMsg(&msg_, 1); }
    int run() override {
        QuietFd quietOut(STDOUT_FILENO);
        QuietFd quietErr(STDERR_FILENO);
        return help_printMsg(&msg_);
    }
    void check(int status, bool) override { EXPECT_GE(status, 0); }

  private:
    MsgHeader msg_;
};

// ---- polling rows ---------------------------------------------------------

std::vector<std::vector<uint32_t>> timerValues(const TimeInfo *head) {
    std::vector<std::vector<uint32_t>> out;
    for (const list_head *p = head->xLink.next; p != &head->xLink; p = p->next) {
        const auto *t = reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) -
                                                           offsetof(TimeInfo, xLink));
        out.push_back({t->unRequest_type, t->unOccurrence, t->unTimeOut});
    }
    return out;
}

// A polling vector's message and timers, decoded without failures.
struct PolldMessage {
    MsgHeader msg = newMessage(0x4);
    TimeInfo *timers = help_createTimerList();
    explicit PolldMessage(const std::vector<uint8_t> &bytes) {
        ExactBlock root(bytes);
        help_blobToObjListPolld(root.attr(), &msg, timers);
        msg.SubOper = 0x4;
    }
    ~PolldMessage() {
        help_delMsg(&msg, 1);
        help_delTimerList(&timers);
    }
};

// help_objListToBlobPolld without a bus into a fresh buffer: always 0; the
// buffer holds the vector's bytes or, after a failure, a valid message cut
// after one of its top-level attributes, or no storage at all.
class PolldEncodeOp : public Operation {
  public:
    explicit PolldEncodeOp(const char *vector) : full_(vectorBytes(vector)), in_(full_) {}
    int run() override { return help_objListToBlobPolld(&buf_, &in_.msg, nullptr, nullptr, in_.timers); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        expectWholeOrCut(buf_, full_, failed, false);
    }
    void release() override { blob_buf_free(&buf_); }

  private:
    std::vector<uint8_t> full_;
    PolldMessage in_;
    blob_buf buf_{};
};

// help_blobToObjListPolld of a vector: always 0, texts terminated; what is
// decoded is the vector's objects and timers less what could not be
// allocated, and it all frees.
class PolldDecodeOp : public Operation {
  public:
    explicit PolldDecodeOp(const char *vector) : bytes_(vectorBytes(vector)), root_(bytes_) {
        PolldMessage whole(bytes_);
        full_ = summarize(whole.msg);
        fullTimers_ = timerValues(whole.timers);
    }
    ~PolldDecodeOp() override { release(); }
    int run() override { return help_blobToObjListPolld(root_.attr(), &msg_, timers_); }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        msg_.SubOper = 0x4;
        EXPECT_TRUE(textsTerminated(msg_));
        const std::vector<ObjSummary> got = summarize(msg_);
        const auto gotTimers = timerValues(timers_);
        if (!failed) {
            EXPECT_TRUE(got == full_);
            EXPECT_TRUE(gotTimers == fullTimers_);
        } else {
            EXPECT_TRUE(isSubList(got, full_));
            size_t k = 0;  // the timers kept are a subsequence of the vector's
            for (const auto &t : gotTimers) {
                while (k < fullTimers_.size() && fullTimers_[k] != t)
                    ++k;
                ASSERT_LT(k, fullTimers_.size()) << "a timer the vector does not carry";
                ++k;
            }
        }
    }
    void release() override {
        if (msg_.ObjListHead != nullptr)
            help_delMsg(&msg_, 1);
        if (timers_ != nullptr)
            help_delTimerList(&timers_);
    }

  private:
    std::vector<uint8_t> bytes_;
    ExactBlock root_;
    std::vector<ObjSummary> full_;
    std::vector<std::vector<uint32_t>> fullTimers_;
    MsgHeader msg_ = newMessage(0x4);
    TimeInfo *timers_ = help_createTimerList();
};

// help_createTimerList and help_addTimerList of a description of count 4:
// the head or null, then 0 and four entries, or -1 and fewer in a whole
// ring.
class TimerListOp : public Operation {
  public:
    int run() override {
        head_ = help_createTimerList();
        if (head_ == nullptr)
            return -2;
        TimeInfo desc{};
        desc.unRequest_type = 3;
        desc.nReferenceCount = 4;
        return help_addTimerList(head_, &desc);
    }
    void check(int status, bool failed) override {
        if (!failed) {
            EXPECT_EQ(status, 0);
            ASSERT_NE(head_, nullptr);
            EXPECT_EQ(timerValues(head_).size(), 4u);
            return;
        }
        if (status == -2)
            return;
        EXPECT_EQ(status, -1);
        ASSERT_NE(head_, nullptr);
        EXPECT_LT(timerValues(head_).size(), 4u);
        EXPECT_EQ(head_->xLink.prev->next, &head_->xLink);
    }
    void release() override {
        if (head_ != nullptr)
            help_delTimerList(&head_);
    }

  private:
    TimeInfo *head_ = nullptr;
};

// ---- struct mapping rows ---------------------------------------------------

// A caller record and its map: two integers, a text, an enumeration and
// the presence mask (never the first member: offset 0 means "no mask").
struct MappedRecord {
    int32_t alpha;
    uint32_t mask;
    uint16_t beta;
    char name[32];
    int32_t mode;
};

EnumMap g_modes[] = {{"b", 1}, {"g", 2}, {"ac", 3}};

std::vector<ParamMap> recordMap() {
    auto e = [](const char *name, int32_t index, uint32_t type, size_t offset, EnumMap *table = nullptr,
                int32_t count = 0) {
        ParamMap m{};
        std::snprintf(m.MapName, sizeof m.MapName, "%s", name);
        m.MapIndex = index;
        m.MapType = type;
        m.MapOffset = static_cast<uint32_t>(offset);
        m.MapEnumTable = table;
        m.MapEnumCount = count;
        return m;
    };
    return {e("xParamMap", 10, PARAM_TYPE_NONE, offsetof(MappedRecord, mask)),
            e("Alpha", 11, PARAM_TYPE_INT, offsetof(MappedRecord, alpha)),
            e("Beta", 12, PARAM_TYPE_USHORT, offsetof(MappedRecord, beta)),
            e("Name", 13, PARAM_TYPE_STRING, offsetof(MappedRecord, name), nullptr,
              HELP_MAP_STRING_SIZE(MappedRecord, name)),
            e("Mode", 14, PARAM_TYPE_ENUM, offsetof(MappedRecord, mode), g_modes, 3)};
}

// The object of a value-flavour list; its parameters go with help_delMsg.
struct MappedObject {
    MsgHeader msg = newMessage(0x4);
    ObjList *obj = help_addObjList(static_cast<ObjList *>(msg.ObjListHead), "Device.Mapped.", 1, 2, 0, 0);
    ~MappedObject() { help_delMsg(&msg, 1); }
    std::vector<std::string> pairs() const {
        std::vector<std::string> out;
        ParamList *p;
        list_for_each_entry(p, &obj->ParamHead.ParamLink, ParamLink) out.push_back(std::string(p->ParamName) + "=" + p->ParamValue);
        return out;
    }
};

// help_structToObjlistConv of a record with every member present: 0 and one
// parameter per member in map order, less those that could not be
// allocated.
class StructToListOp : public Operation {
  public:
    StructToListOp() {
        rec_ = MappedRecord{-5, 0x3c, 7, "hello", 2};
        MappedObject whole;
        help_structToObjlistConv(whole.obj, &rec_, map_.data(), static_cast<int32_t>(map_.size()));
        full_ = whole.pairs();
    }
    int run() override {
        return help_structToObjlistConv(out_.obj, &rec_, map_.data(), static_cast<int32_t>(map_.size()));
    }
    void check(int status, bool failed) override {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(full_, (std::vector<std::string>{"Alpha=-5", "Beta=7", "Name=hello", "Mode=g"}));
        if (!failed)
            EXPECT_EQ(out_.pairs(), full_);
        else
            EXPECT_TRUE(isSubsequence(out_.pairs(), full_));
    }

  private:
    std::vector<ParamMap> map_ = recordMap();
    MappedRecord rec_{};
    std::vector<std::string> full_;
    MappedObject out_;
};

// help_objlistToStructConv and help_structToObjlistMapping read and write
// records in place: they allocate nothing, and their rows keep it so.
class ListToStructOp : public Operation {
  public:
    ListToStructOp() {
        help_addParamList(in_.obj, "Alpha", 11, "-5", 0);
        help_addParamList(in_.obj, "Beta", 12, "7", 0);
        help_addParamList(in_.obj, "Name", 13, "hello", 0);
        help_addParamList(in_.obj, "Mode", 14, "g", 0);
    }
    int run() override {
        const int parsed = help_objlistToStructConv(in_.obj, &rec_, map_.data(), static_cast<int32_t>(map_.size()));
        rec_.alpha = 9;
        return parsed * 10 + help_structToObjlistMapping(in_.obj, &rec_, map_.data());
    }
    void check(int status, bool) override {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(rec_.mask, 0x1cu);  // an enumeration sets no bit of its own
        EXPECT_EQ(rec_.beta, 7);
        EXPECT_STREQ(rec_.name, "hello");
        EXPECT_EQ(rec_.mode, 2);
        EXPECT_EQ(in_.pairs(), (std::vector<std::string>{"Alpha=9", "Beta=7", "Name=hello", "Mode=2"}));
    }

  private:
    std::vector<ParamMap> map_ = recordMap();
    MappedRecord rec_{};
    MappedObject in_;
};

const Row kCodecRows[] = {
    {"help_objListToBlob value, fresh buffer", [] { return std::make_unique<EncodeOp>("msg-example.blob", false); }},
    {"help_objListToBlob value, used buffer", [] { return std::make_unique<EncodeOp>("msg-paramid-neg.blob", true); }},
    {"help_objListToBlob attribute", [] { return std::make_unique<EncodeOp>("msg-attr.blob", false); }},
    {"help_objListToBlob ACS", [] { return std::make_unique<EncodeOp>("msg-acs.blob", false); }},
    {"help_objListToBlob 19 KB, one buffer", [] { return std::make_unique<EncodeOp>("msg-three-parts.part-000.blob", false); }},
    {"help_RetStBlobMsg", [] { return std::make_unique<StatusReplyOp>(); }},
    {"help_blobToObjList value", [] { return std::make_unique<DecodeOp>("msg-example.blob"); }},
    {"help_blobToObjList attribute", [] { return std::make_unique<DecodeOp>("msg-attr-width.blob"); }},
    {"help_blobToObjList ACS", [] { return std::make_unique<DecodeOp>("msg-acs.blob"); }},
    {"help_blobToObjList 20 KB part", [] { return std::make_unique<DecodeOp>("msg-three-parts.part-001.blob"); }},
    {"help_getMsgType, help_blobToDataModStat", [] { return std::make_unique<InspectOp>("msg-example.blob"); }},
    {"help_objListToBlobPolld", [] { return std::make_unique<PolldEncodeOp>("polld-mix.blob"); }},
    {"help_objListToBlobPolld, fewer timers", [] { return std::make_unique<PolldEncodeOp>("polld-fewer-timers.blob"); }},
    {"help_blobToObjListPolld", [] { return std::make_unique<PolldDecodeOp>("polld-mix.blob"); }},
    {"help_blobToObjListPolld 20 KB piece", [] { return std::make_unique<PolldDecodeOp>("polld-large.part-001.blob"); }},
    {"help_createTimerList, help_addTimerList", [] { return std::make_unique<TimerListOp>(); }},
    {"help_notifyListToBlob", [] { return std::make_unique<NotifyEncodeOp>(loadNotify("notify-two.blob"), false); }},
    {"help_notifyListToBlob 24 pairs, fresh buffer",
     [] { return std::make_unique<NotifyEncodeOp>(NotifyList{7, 2, generatedParams(24)}, false); }},
    {"help_notifyListToBlob 24 pairs, used buffer",
     [] { return std::make_unique<NotifyEncodeOp>(NotifyList{7, 2, generatedParams(24)}, true); }},
    {"help_blobToNotifyList", [] { return std::make_unique<NotifyDecodeOp>("notify-two.blob"); }},
    {"help_constructBlobMessageFromParamList", [] { return std::make_unique<FlatEncodeOp>(loadFlat("flat-mixed.blob"), false); }},
    {"help_constructBlobMessageFromParamList 24, fresh",
     [] { return std::make_unique<FlatEncodeOp>(generatedParams(24), false); }},
    {"help_constructBlobMessageFromParamList 24, used",
     [] { return std::make_unique<FlatEncodeOp>(generatedParams(24), true); }},
    {"help_constructParamListFromBlob", [] { return std::make_unique<FlatDecodeOp>("flat-mixed.blob"); }},
    {"help_WsdDataToBlob", [] { return std::make_unique<WsdEncodeOp>("wsd-objects.blob"); }},
    {"help_WsdDataToBlob 19 KB", [] { return std::make_unique<WsdEncodeOp>("msg-three-parts.part-000.blob"); }},
    {"help_blobToWsdData", [] { return std::make_unique<WsdDecodeOp>("wsd-objects.blob"); }},
    {"help_blobToWsdData 20 KB part", [] { return std::make_unique<WsdDecodeOp>("msg-three-parts.part-001.blob"); }},
    {"help_getJsonFormat", [] { return std::make_unique<RenderOp>("render-escape.blob"); }},
    {"help_getJsonFormat 19 KB", [] { return std::make_unique<RenderOp>("msg-three-parts.part-000.blob"); }},
    {"help_printMsg", [] { return std::make_unique<PrintOp>("msg-example.blob"); }},
    {"help_structToObjlistConv", [] { return std::make_unique<StructToListOp>(); }},
    {"help_objlistToStructConv, help_structToObjlistMapping", [] { return std::make_unique<ListToStructOp>(); }},
};

class CodecSweep : public testing::TestWithParam<Row> {};

TEST_P(CodecSweep, EveryAllocationFailsInTurn) {
    SweepResult r = sweep(GetParam());
    report(GetParam(), r);
}

std::string rowName(const testing::TestParamInfo<Row> &info) {
    std::string s;
    for (const char *p = info.param.name; *p; ++p)
        s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Rows, CodecSweep, testing::ValuesIn(kCodecRows), rowName);

// ---- bus rows -------------------------------------------------------------

constexpr const char *kSink = "hostile.sink";
constexpr const char *kEncoder = "hostile.encoder";

// The sink (in a server process) notes every request it gets in a file, one
// line "<objects> <1 when it carries MsgSize>", and answers with it unchanged.
std::string g_sinkLog;

// Object tables of a message, and whether it carries "MsgSize".
int countObjectTables(blob_attr *msg, bool *last = nullptr) {
    int objects = 0;
    blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, msg, rem) {
        if (blobmsg_type(a) == BLOBMSG_TYPE_TABLE && std::string(blobmsg_name(a)) != "Mgh")
            ++objects;
        if (last != nullptr && std::string(blobmsg_name(a)) == "MsgSize")
            *last = true;
    }
    return objects;
}

int onTake(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    bool last = false;
    const int objects = countObjectTables(msg, &last);
    std::ofstream(g_sinkLog, std::ios::app) << objects << ' ' << (last ? 1 : 0) << '\n';
    return ubus_send_reply(ctx, req, msg);
}

// A bus object of one method.
ubus_object oneMethodObject(const char *name, ubus_object_type *type) {
    ubus_object o{};
    o.name = name;
    o.type = type;
    o.methods = type->methods;
    o.n_methods = type->n_methods;
    return o;
}

const ubus_method kSinkMethods[] = {UBUS_METHOD_NOARG("take", onTake)};
ubus_object_type g_sinkType = UBUS_OBJECT_TYPE("hostile-sink", kSinkMethods);
ubus_object g_sinkObj = oneMethodObject(kSink, &g_sinkType);

// The stand-in peers (in the sink's process), the polling daemon "polld"
// with its method "get" and the web socket daemon "wsd" with
// "notify.status": each notes the payload of every request it gets in hex,
// one line each, in the file g_standInDir/<object>.log, and accepts it.
std::string g_standInDir;

std::string standInLog(const char *object) { return g_standInDir + "/" + object + ".log"; }

int onStandInRequest(ubus_context *, ubus_object *obj, ubus_request_data *, const char *, blob_attr *msg) {
    std::ofstream(standInLog(obj->name), std::ios::app) << toHex(blob_data(msg), blob_len(msg)) << '\n';
    return UBUS_STATUS_OK;
}

const ubus_method kPolldMethods[] = {UBUS_METHOD_NOARG("get", onStandInRequest)};
ubus_object_type g_polldType = UBUS_OBJECT_TYPE("hostile-polld", kPolldMethods);
ubus_object g_polldObj = oneMethodObject("polld", &g_polldType);

const ubus_method kWsdMethods[] = {UBUS_METHOD_NOARG("notify.status", onStandInRequest)};
ubus_object_type g_wsdType = UBUS_OBJECT_TYPE("hostile-wsd", kWsdMethods);
ubus_object g_wsdObj = oneMethodObject("wsd", &g_wsdType);

std::vector<std::string> logLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct SinkLine {
    int objects;
    bool last;
};

std::vector<SinkLine> sinkLines() {
    std::vector<SinkLine> lines;
    std::ifstream in(g_sinkLog);
    int objects, last;
    while (in >> objects >> last)
        lines.push_back({objects, last != 0});
    return lines;
}

// The encoder object (in a thread of this process, so that its handler's
// allocations are the ones counted): method "encode" {n} runs
// help_objListToBlob on the large message with the handler's context and
// request, failing its nth allocation, then sends the part left in the
// buffer.
MsgHeader g_largeMsg{};
std::atomic<int> g_encodeStatus{0};
std::atomic<long> g_encodeCalls{0};
std::atomic<bool> g_encodeFailed{false};
std::atomic<bool> g_encodeHeadless{false};

enum { ENC_N, ENC_MAX };
const blobmsg_policy kEncodeArgs[ENC_MAX] = {{"n", BLOBMSG_TYPE_INT32}};

int onEncode(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    blob_attr *tb[ENC_MAX];
    blobmsg_parse(kEncodeArgs, ENC_MAX, tb, blob_data(msg), blob_len(msg));
    const long n = tb[ENC_N] ? static_cast<long>(blobmsg_get_u32(tb[ENC_N])) : 0;
    blob_buf buf{};
    {
        AllocWatch watch(n);
        g_encodeStatus = help_objListToBlob(&buf, &g_largeMsg, ctx, req);
        watch.stop();
        g_encodeCalls = watch.calls();
        g_encodeFailed = watch.injected();
    }
    g_encodeHeadless = buf.head == nullptr;
    if (buf.head != nullptr)
        ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    return 0;
}

const ubus_method kEncoderMethods[] = {UBUS_METHOD("encode", onEncode, kEncodeArgs)};
ubus_object_type g_encoderType = UBUS_OBJECT_TYPE("hostile-encoder", kEncoderMethods);
ubus_object g_encoderObj = oneMethodObject(kEncoder, &g_encoderType);

// A reply's data arrives as the DATA attribute of the bus message: the same
// payload as the part the handler sent, under another attribute id.
std::vector<uint8_t> asTable(std::vector<uint8_t> part) {
    if (!part.empty())
        part[0] = static_cast<uint8_t>((part[0] & ~0x7f) | BLOBMSG_TYPE_TABLE);
    return part;
}

bool samePayload(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
    return asTable(got) == want;
}

// Bundled only: upstream's libubus builds what it sends in one shared buffer
// that every ubus_free releases, and ubus_lookup_id and ubus_invoke write
// into it without checking that it could be allocated again: a failure of
// that allocation is a null dereference inside libubus, not a status.
class BundledBusSweep : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = new UbusdFixture();
        ASSERT_TRUE(bus_->ok()) << bus_->error();
        g_defaultSocket = bus_->socket_path();
        g_sinkLog = bus_->dir() + "/sink.log";
        g_standInDir = bus_->dir();
        sink_ = new BusServerProcess(g_defaultSocket, [](ubus_context *ctx) {
            return ubus_add_object(ctx, &g_sinkObj) == 0 && ubus_add_object(ctx, &g_wsdObj) == 0 &&
                   ubus_add_object(ctx, &g_polldObj) == 0;
        });
        ASSERT_TRUE(sink_->ok());
        // Resolve what the hooks look up once, outside any watch.
        ubus_context *ctx = ubus_connect(nullptr);
        ASSERT_NE(ctx, nullptr);
        ubus_free(ctx);
    }
    static void TearDownTestSuite() {
        delete sink_;
        sink_ = nullptr;
        delete bus_;
        bus_ = nullptr;
        g_defaultSocket.clear();
    }
    static UbusdFixture *bus_;
    static BusServerProcess *sink_;
};
UbusdFixture *BundledBusSweep::bus_ = nullptr;
BusServerProcess *BundledBusSweep::sink_ = nullptr;

// The documented statuses of a sender: 0, -1 (no connection or object id,
// or a message that could not be built), or a libubus status passed on
// unchanged. A time-out cannot happen here: the sink always answers.
bool senderStatus(int status) {
    return status == 0 || status == -1 || status == VYN_STATUS_INCOMPLETE || (status > 0 && status < 64);
}

// What a sender's row asks of the requests a stand-in noted: each one whole
// (the expected payload); 0 only when exactly one arrived; -1 (no
// connection, or a message that could not be built) only when none did.
void expectWholeArrivals(int status, bool failed, const std::string &log, const std::string &expected) {
    EXPECT_TRUE(senderStatus(status)) << status;
    if (!failed) {
        EXPECT_EQ(status, 0);
    }
    const std::vector<std::string> lines = logLines(log);
    for (const std::string &line : lines)
        EXPECT_EQ(line, expected) << "a request that is not whole arrived";
    if (status == 0) {
        EXPECT_EQ(lines.size(), 1u);
    }
    if (status == -1) {
        EXPECT_TRUE(lines.empty()) << "-1, yet the request went out";
    }
}

// Objects in each of the vector's three request parts.
std::vector<int> partObjects() {
    std::vector<int> counts;
    for (int i = 0; i < 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "msg-three-parts.part-%03d.blob", i);
        ExactBlock part(vectorBytes(name));
        counts.push_back(countObjectTables(part.attr()));
    }
    return counts;
}

// help_sendMsgToServer of a three-part message to the sink. Returned 0, the
// sink got the closing part whole; a request part before the last that did
// not go out is not reported (its status is not examined, by design), but it
// is then missing whole, never cut.
class SendToServerOp : public Operation {
  public:
    SendToServerOp() : msg_(loadMessage("msg-three-parts.blob")) { std::ofstream(g_sinkLog, std::ios::trunc); }
    ~SendToServerOp() override { help_delMsg(&msg_, 1); }
    int run() override { return help_sendMsgToServer(&msg_, onAnswer, kSink, "take", 5000, &answers_); }
    void check(int status, bool failed) override {
        static const std::vector<int> expected = partObjects();
        EXPECT_TRUE(senderStatus(status)) << status;
        std::vector<SinkLine> lines = sinkLines();
        if (!failed) {
            EXPECT_EQ(answers_, 3);
        }
        if (status == VYN_STATUS_INCOMPLETE) {
            EXPECT_LT(answers_, 3) << "reported incomplete, yet every answer part came";
        }
        // What arrived is a subsequence of the expected parts, each whole.
        size_t k = 0;
        for (const SinkLine &l : lines) {
            while (k < expected.size() && expected[k] != l.objects)
                ++k;
            EXPECT_LT(k, expected.size()) << "a part of " << l.objects << " objects arrived";
            EXPECT_EQ(l.last, k + 1 == expected.size());
            ++k;
        }
        if (status == 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines.back().last) << "success without the closing part";
            if (!failed) {
                EXPECT_EQ(lines.size(), expected.size());
            }
        }
    }

  private:
    static void onAnswer(ubus_request *req, int, blob_attr *) { ++*static_cast<int *>(req->priv); }
    MsgHeader msg_;
    int answers_ = 0;
};

// help_sendUbusMessage of a prepared buffer to the sink: 0 only when the
// sink got it.
class SendUbusMessageOp : public Operation {
  public:
    SendUbusMessageOp() {
        MsgHeader msg = loadMessage("msg-example.blob");
        help_objListToBlob(&buf_, &msg, nullptr, nullptr);
        help_delMsg(&msg, 1);
        std::ofstream(g_sinkLog, std::ios::trunc);
    }
    ~SendUbusMessageOp() override { blob_buf_free(&buf_); }
    int run() override { return help_sendUbusMessage(&buf_, kSink, "take"); }
    void check(int status, bool) override {
        EXPECT_TRUE(senderStatus(status)) << status;
        std::vector<SinkLine> lines = sinkLines();
        if (status == 0) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].objects, 1);
        }
    }

  private:
    blob_buf buf_{};
};

// help_sendStatusToWeb of a long status to the stand-in "wsd": 0 only when the whole
// notification arrived, once; -1 (the notification could not be built, or
// no connection) only when nothing arrived; whatever arrives is whole: the
// id, the type and the one pair.
class StatusToWebOp : public Operation {
  public:
    StatusToWebOp() {
        ParamList *head = HELP_CREATE_PARAM();
        help_paramListOnly(head, "message", 0, kText, 0);
        NotifyList list{kId, kType, head};
        blob_buf buf{};
        help_notifyListToBlob(&buf, &list);
        expected_ = toHex(blob_data(buf.head), blob_len(buf.head));
        blob_buf_free(&buf);
        help_delParam(head, HELP_DELPARAM_ALL);
        std::ofstream(standInLog("wsd"), std::ios::trunc);
    }
    int run() override { return help_sendStatusToWeb(kId, kType, kText); }
    void check(int status, bool failed) override {
        expectWholeArrivals(status, failed, standInLog("wsd"), expected_);
    }

  private:
    static constexpr uint32_t kId = 5;
    static constexpr uint8_t kType = 1;
    // Long enough that its value needs the buffer to grow.
    static constexpr const char *kText =
        "ready: the link is up and the address was assigned; every service of the device answers "
        "again after the restart, the configuration was read back, the certificate was renewed "
        "and the clock was set from the network; the web interface and the command line both "
        "accept logins, and the statistics were cleared.";
    std::string expected_;
};

// ubusMsgToPolld of a polling vector's message and timers to the stand-in
// "polld": 0 only when the whole message (the vector's bytes: it goes out in
// one buffer) arrived, once; -1 only when nothing arrived; whatever arrives
// is whole.
class SendToPolldOp : public Operation {
  public:
    SendToPolldOp() : bytes_(vectorBytes("polld-mix.blob")), in_(bytes_) {
        expected_ = toHex(bytes_.data() + 4, bytes_.size() - 4);
        std::ofstream(standInLog("polld"), std::ios::trunc);
    }
    int run() override { return ubusMsgToPolld(MOPT_GET, &in_.msg, nullptr, in_.timers); }
    void check(int status, bool failed) override {
        expectWholeArrivals(status, failed, standInLog("polld"), expected_);
    }

  private:
    std::vector<uint8_t> bytes_;
    PolldMessage in_;
    std::string expected_;
};

const Row kBusRows[] = {
    {"help_sendMsgToServer, three parts", [] { return std::make_unique<SendToServerOp>(); }},
    {"help_sendUbusMessage", [] { return std::make_unique<SendUbusMessageOp>(); }},
    {"help_sendStatusToWeb to a stand-in wsd", [] { return std::make_unique<StatusToWebOp>(); }},
    {"ubusMsgToPolld to a stand-in polld", [] { return std::make_unique<SendToPolldOp>(); }},
};

// One case per sender, on the suite's daemon and sink.
class BundledBusRowSweep : public BundledBusSweep, public testing::WithParamInterface<Row> {};

TEST_P(BundledBusRowSweep, EveryAllocationFailsInTurn) {
    SweepResult r = sweep(GetParam());
    report(GetParam(), r);
}

INSTANTIATE_TEST_SUITE_P(Senders, BundledBusRowSweep, testing::ValuesIn(kBusRows), rowName);

// help_objListToBlob inside a method handler, where the message goes out as
// reply parts: the handler returns 0 for every failing allocation, the parts
// that arrive are the expected parts (or cut after a top-level attribute)
// in order, and nothing stays allocated.
TEST_F(BundledBusSweep, EncoderInsideAHandlerEveryAllocationFailsInTurn) {
    g_largeMsg = loadMessage("msg-three-parts.blob");
    std::vector<std::vector<uint8_t>> expected;
    for (int i = 0; i < 3; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "msg-three-parts.part-%03d.blob", i);
        expected.push_back(vectorBytes(name));
    }
    {
        BusServerThread server(g_defaultSocket, [](ubus_context *ctx) { return ubus_add_object(ctx, &g_encoderObj) == 0; });
        ASSERT_TRUE(server.ok());
        ubus_context *client = ubus_connect(g_defaultSocket.c_str());
        ASSERT_NE(client, nullptr);
        uint32_t id = 0;
        ASSERT_EQ(ubus_lookup_id(client, kEncoder, &id), 0);

        using Parts = std::vector<std::vector<uint8_t>>;
        auto onPart = [](ubus_request *req, int, blob_attr *msg) {
            const auto *p = reinterpret_cast<const uint8_t *>(msg);
            static_cast<Parts *>(req->priv)->emplace_back(p, p + blob_raw_len(msg));
        };
        QuietLog quiet;
        long total = 0, swept = 0;
        for (long n = 0; n == 0 || n <= total; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
            const long liveBefore = AllocWatch::live();
            Parts parts;
            blob_buf args{};
            blob_buf_init(&args, 0);
            blobmsg_add_u32(&args, "n", static_cast<uint32_t>(n));
            ASSERT_EQ(ubus_invoke(client, id, "encode", args.head, onPart, &parts, 10000), 0);
            blob_buf_free(&args);
            if (n == 0)
                total = g_encodeCalls;
            EXPECT_EQ(g_encodeStatus, 0);
            if (n == 0) {
                ASSERT_EQ(parts.size(), expected.size());
                for (size_t i = 0; i < parts.size(); ++i) {
                    EXPECT_TRUE(samePayload(parts[i], expected[i])) << "part " << i;
                }
            } else {
                EXPECT_TRUE(g_encodeFailed);
                // Each part that arrived is one of the expected parts, whole or
                // cut after a top-level attribute, in order.
                size_t k = 0;
                for (const auto &part : parts) {
                    while (k < expected.size() && !isAttrPrefix(asTable(part), expected[k]))
                        ++k;
                    EXPECT_LT(k, expected.size()) << "unexpected part of " << part.size() << " bytes";
                    ++k;
                }
            }
            EXPECT_EQ(AllocWatch::live(), liveBefore) << "blocks left allocated";
            if (HasFailure()) {
                AllocWatch::forgetAll();
                break;
            }
            if (n > 0)
                ++swept;
        }
        std::printf("[ sweep    ] %-50s %5ld allocations, %5ld failures injected\n",
                    "help_objListToBlob in a handler, three parts", total, swept);
        ubus_free(client);
    }
    help_delMsg(&g_largeMsg, 1);
}


// ---- named regressions of faults the sweeps found --------------------------

namespace regress {

// A fresh buffer whose very first block cannot be had: the encoder used to
// add attributes through the null head libubox leaves, and crashed.
TEST(AllocRegression, EncoderIntoAFreshBufferWithoutMemoryLeavesItEmpty) {
    MsgHeader msg = loadMessage("msg-example.blob");
    blob_buf buf{};
    int status;
    {
        AllocWatch watch(1);
        status = help_objListToBlob(&buf, &msg, nullptr, nullptr);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(buf.head, nullptr);
    EXPECT_EQ(buf.buf, nullptr);
    help_delMsg(&msg, 1);
}

// A buffer growth failing inside an object: the encoder used to go on with
// the next attribute, leaving an object without one of its fields (so the
// receiver read the next fields into the wrong places).
TEST(AllocRegression, EncoderDropsTheObjectItCouldNotWriteWhole) {
    MsgHeader msg = loadMessage("msg-three-parts.part-000.blob");
    blob_buf full{};
    help_objListToBlob(&full, &msg, nullptr, nullptr);
    const std::vector<uint8_t> whole = rootOf(full);
    blob_buf_free(&full);

    blob_buf buf{};
    {
        AllocWatch watch(40);  // a growth in the middle of the message
        EXPECT_EQ(help_objListToBlob(&buf, &msg, nullptr, nullptr), 0);
        EXPECT_TRUE(watch.injected());
    }
    const std::vector<uint8_t> got = rootOf(buf);
    EXPECT_TRUE(isAttrPrefix(got, whole));
    EXPECT_LT(got.size(), whole.size());
    blob_buf_free(&buf);
    help_delMsg(&msg, 1);
}

// The status reply into a fresh buffer without memory: it used to crash on
// the null head; it reports the failure instead.
TEST(AllocRegression, StatusReplyWithoutMemoryIsNegative) {
    blob_buf buf{};
    int status;
    {
        AllocWatch watch(1);
        status = help_RetStBlobMsg(&buf, 1);
    }
    EXPECT_LT(status, 0);
    blob_buf_free(&buf);
}

// The web socket daemon encoder whose message was cut short by a failed
// growth: it used to write its four values after the cut, where the
// receiver expects the next object or "MsgSize" (a message with a hole).
TEST(AllocRegression, WsdEncoderWritesItsValuesOnlyAfterAWholeMessage) {
    WsdData data = loadWsd("msg-three-parts.part-000.blob");
    data.WsProtoId = 9;
    QuietFd quiet(STDOUT_FILENO);
    blob_buf full{};
    help_WsdDataToBlob(&full, &data);
    const std::vector<uint8_t> whole = rootOf(full);
    blob_buf_free(&full);

    blob_buf buf{};
    {
        AllocWatch watch(40);  // a growth in the middle of the objects
        EXPECT_EQ(help_WsdDataToBlob(&buf, &data), 0);
        EXPECT_TRUE(watch.injected());
    }
    const std::vector<uint8_t> got = rootOf(buf);
    EXPECT_TRUE(isAttrPrefix(got, whole));
    EXPECT_LT(got.size(), whole.size());
    const std::string key = "wsprotoid";
    EXPECT_EQ(std::search(got.begin(), got.end(), key.begin(), key.end()), got.end())
        << "the values were written after a cut message";
    blob_buf_free(&buf);
    help_delMsg(&data.Msg, 1);
}

}  // namespace regress

// The status sender whose notification could not take its text (the
// buffer could not grow for "pv"): it used to send "nid" and "type" alone
// and return 0, a status without its text. Every failure of the
// notification's own allocations is now -1 after the CRITICAL line, with
// nothing sent: the pair's record, the buffer's root and its growth.
TEST_F(BundledBusSweep, StatusWhoseTextDoesNotFitIsNotSentWithoutIt) {
    const std::string text(600, 's');
    long total;
    {
        AllocWatch watch;
        ASSERT_EQ(help_sendStatusToWeb(3, 1, text.c_str()), 0);
        total = watch.calls();
    }
    g_quickSleep = true;
    int refused = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        std::ofstream(standInLog("wsd"), std::ios::trunc);
        SyslogCapture log;
        int status;
        {
            AllocWatch watch(n);
            status = help_sendStatusToWeb(3, 1, text.c_str());
        }
        bool ownLine = false;
        for (const SyslogEntry &e : log.entries())
            ownLine = ownLine || (e.priority == LOG_CRIT && e.text.find("{help_sendStatusToWeb, ") != std::string::npos &&
                                  e.text.find("malloc failed") != std::string::npos);
        if (!ownLine)
            continue;
        ++refused;
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(logLines(standInLog("wsd")).empty()) << "a notification went out";
    }
    g_quickSleep = false;
    EXPECT_GE(refused, 3) << "the record, the root and the growth for the text";
}

// The sender whose message cannot be built whole: it used to send the
// message with an object missing and return 0; it now sends no further part,
// logs and returns -1.
TEST_F(BundledBusSweep, SenderThatCannotBuildThePartReturnsMinusOneAndSendsNothingCut) {
    MsgHeader msg = loadMessage("msg-example.blob");
    std::ofstream(g_sinkLog, std::ios::trunc);
    g_quickSleep = true;
    // Count the send's allocations, then fail the one that grows the buffer
    // for the object (the last growth before the invocation).
    long total;
    {
        AllocWatch watch;
        ASSERT_EQ(help_sendMsgToServer(&msg, nullptr, kSink, "take", 5000, nullptr), 0);
        total = watch.calls();
    }
    ASSERT_GT(total, 2);
    int found = 0;
    for (long n = 1; n <= total && !found; ++n) {
        std::ofstream(g_sinkLog, std::ios::trunc);
        SyslogCapture log;
        int status;
        {
            AllocWatch watch(n);
            status = help_sendMsgToServer(&msg, nullptr, kSink, "take", 5000, nullptr);
        }
        bool oom = false;
        for (const SyslogEntry &e : log.entries())
            oom = oom || e.text.find("Memory alloc Failed") != std::string::npos;
        if (!oom)
            continue;
        found = 1;
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(sinkLines().empty()) << "a cut message went out";
    }
    EXPECT_EQ(found, 1) << "no allocation of the encoding was failed";
    g_quickSleep = false;
    help_delMsg(&msg, 1);
}

// The polling request whose message could not be encoded whole (its
// buffer's root or a growth failing): it used to be sent all the same, cut
// short or with no data at all, and 0 came back. It is now -1 after an
// ERROR line, and nothing reaches the daemon. The encoding is the first
// thing the call allocates for (polld-mix: three blocks).
TEST_F(BundledBusSweep, PolldRequestThatCannotBeEncodedWholeIsNotSent) {
    const std::vector<uint8_t> bytes = vectorBytes("polld-mix.blob");
    PolldMessage in(bytes);
    for (long n = 1; n <= 3; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        std::ofstream(standInLog("polld"), std::ios::trunc);
        SyslogCapture log;
        int status;
        {
            AllocWatch watch(n);
            status = ubusMsgToPolld(MOPT_GET, &in.msg, nullptr, in.timers);
            EXPECT_TRUE(watch.injected());
        }
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(logLines(standInLog("polld")).empty()) << "the message went out";
        bool line = false;
        for (const SyslogEntry &e : log.entries())
            line = line || (e.priority == LOG_ERR && e.text.find("{ubusMsgToPolld, ") != std::string::npos &&
                            e.text.find("Memory alloc Failed") != std::string::npos);
        EXPECT_TRUE(line) << "no ERROR line of ubusMsgToPolld";
    }
    std::ofstream(standInLog("polld"), std::ios::trunc);
    EXPECT_EQ(ubusMsgToPolld(MOPT_GET, &in.msg, nullptr, in.timers), 0);
    EXPECT_EQ(logLines(standInLog("polld")), std::vector<std::string>{toHex(bytes.data() + 4, bytes.size() - 4)});
}

}  // namespace
