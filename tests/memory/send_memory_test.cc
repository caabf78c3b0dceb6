// Memory held while a large message is sent, counted by the counting
// allocator (alloc_count.h) against a real bus daemon: help_sendMsgToServer
// holds one request part and the object that ends it, whatever the length of
// the message; `vynmsg send` holds the message's records plus that.
//
// The allowance per send is measured against a send of an empty message over
// the same path (connection, look-up, one invocation), so what the bus client
// library keeps for itself is not counted twice.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "alloc_count.h"
#include "bus_server.h"
#include "default_socket.h"
#include "layer.h"
#include "libhelper.h"
#include "libvynhelper.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::BusServerProcess;
using vyn::test::UbusdFixture;

constexpr const char *kObject = "mem.server";
constexpr int kObjects = 10000;
constexpr int kParams = 10;
// blob_buf grows in whole 256-byte steps.
constexpr int64_t kGrowthStep = 256;

// Beside the part, the structures kept while it is sent and answered
// (request records, list links, reply buffers' bookkeeping) are counted in
// machine words: on a 64-bit CPU they take twice the bytes they take on a
// 32-bit one, and the allowance follows.
constexpr int64_t kBookkeeping = 64 * static_cast<int64_t>(sizeof(void *));

// What one send may hold for the message: one part and the object that did
// not fit in it, in a buffer grown in steps, and its bookkeeping. Upstream's
// invoke calls copy the part into libubus's own send buffer (the bundled one
// writes it from the caller's): one more such block there.
int64_t sendAllowance(int64_t object) {
    const int64_t part = VYN_PART_THRESHOLD + object + kGrowthStep;
    return (vyn::test::kUpstream ? 2 * part : part) + kBookkeeping;
}

std::string objName(int i) { return "Device.Obj." + std::to_string(i) + "."; }
std::string paramName(int j) { return "Param" + std::to_string(j); }
std::string paramValue(int i, int j) { return "value-" + std::to_string(i) + "-" + std::to_string(j); }

// A value-flavour message whose objects first..last-1 are built as the JSON
// document of jsonDocument() describes them.
class Message {
  public:
    Message() {
        msg_.MainOper = 1;
        msg_.SubOper = 4;
        msg_.Owner = 4;
        msg_.ReservdFlag = 1;
        msg_.ObjListHead = HELP_CREATE_OBJ();
    }
    ~Message() { help_delMsg(&msg_, 1); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;

    // Adds the objects; returns the bytes their records take.
    int64_t add(int first, int last) {
        const int64_t before = vyn_alloc_live();
        auto *head = static_cast<ObjList *>(msg_.ObjListHead);
        for (int i = first; i < last; ++i) {
            ObjList *obj = help_addObjList(head, objName(i).c_str(), 1, static_cast<uint16_t>(i), 2, 0);
            if (obj == nullptr)
                return -1;
            for (int j = 0; j < kParams; ++j)
                if (help_addParamList(obj, paramName(j).c_str(), static_cast<int16_t>(j),
                                      paramValue(i, j).c_str(), 0) == nullptr)
                    return -1;
        }
        return vyn_alloc_live() - before;
    }

    MsgHeader *msg() { return &msg_; }

    // Bytes of the encoding in one buffer (for small messages: a large one
    // would print the encoder's overload notices).
    int64_t encodedBytes() {
        blob_buf buf{};
        help_objListToBlob(&buf, &msg_, nullptr, nullptr);
        const int64_t len = blob_raw_len(buf.head);
        blob_buf_free(&buf);
        return len;
    }

  private:
    MsgHeader msg_{};
};

// The document vynmsg reads for the message of objects 0..objects-1.
std::string jsonDocument(int objects) {
    std::string out = "{ \"kind\": \"message\", \"MainOper\": 1, \"SubOper\": 4, \"Owner\": 4, "
                      "\"ReservdFlag\": 1,\n  \"objects\": [";
    for (int i = 0; i < objects; ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    { \"ObjName\": \"" + objName(i) + "\", \"Sid\": 1, \"Oid\": " + std::to_string(i) +
               ", \"ObjOper\": 2, \"ObjFlag\": 0, \"params\": [";
        for (int j = 0; j < kParams; ++j)
            out += std::string(j == 0 ? "" : ", ") + "{ \"ParamName\": \"" + paramName(j) +
                   "\", \"ParamId\": " + std::to_string(j) + ", \"ParamValue\": \"" +
                   paramValue(i, j) + "\", \"ParamFlag\": 0 }";
        out += "] }";
    }
    out += "] }\n";
    return out;
}

// The bytes object i adds to a message (the last object is the widest).
int64_t objectBytes(int i) {
    Message none, one;
    if (one.add(i, i + 1) < 0)
        return -1;
    return one.encodedBytes() - none.encodedBytes();
}

struct Answers {
    int parts = 0;
    uint32_t largest = 0;  // largest request part the server saw, in bytes
    uint64_t total = 0;    // bytes of all request parts
};

void onSize(ubus_request *req, int, blob_attr *msg) {
    auto *a = static_cast<Answers *>(req->priv);
    blob_attr *attr;
    size_t rem;
    blobmsg_for_each_attr(attr, msg, rem) {
        if (blobmsg_type(attr) == BLOBMSG_TYPE_INT32) {
            ++a->parts;
            a->total += blobmsg_get_u32(attr);
            if (blobmsg_get_u32(attr) > a->largest)
                a->largest = blobmsg_get_u32(attr);
        }
    }
}

class SendMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus_.ok()) << bus_.error();
        vyn::test::g_defaultSocket = bus_.socket_path();
        server_ = std::make_unique<BusServerProcess>(
            bus_.socket_path(), [](ubus_context *ctx) { return vyn::test::addTestObject(ctx, kObject); });
        ASSERT_TRUE(server_->ok());
        unlibvynhelperLogType = 0;
    }
    void TearDown() override {
        server_.reset();
        vyn::test::g_defaultSocket.clear();
        unlibvynhelperLogType = 1;
    }

    // Peak bytes held during one help_sendMsgToServer, above those held before.
    int64_t sendPeak(MsgHeader *msg, Answers *answers) {
        const int64_t before = vyn_alloc_live();
        vyn_alloc_reset_peak();
        const int32_t rc = help_sendMsgToServer(msg, onSize, kObject, "size", 10000, answers);
        const int64_t peak = vyn_alloc_peak() - before;
        EXPECT_EQ(rc, 0);
        return peak;
    }

    // Peak bytes of a vynmsg send of the document in path, from the counting
    // allocator put in front of the tool; -1 when it did not report.
    int64_t toolPeak(const vyn::test::TempDir &dir, const std::string &path) {
        const std::string report = dir.file("peak");
        setenv("LD_PRELOAD", VYN_ALLOC_COUNT_LIB, 1);
        setenv("VYN_ALLOC_REPORT", report.c_str(), 1);
        const vyn::test::ToolResult r =
            vyn::test::runTool({"send", kObject, "status", path, "-s", bus_.socket_path()}, "", 60000);
        unsetenv("LD_PRELOAD");
        unsetenv("VYN_ALLOC_REPORT");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        long long peak = -1;
        std::ifstream in(report);
        std::string word;
        if (!(in >> word >> peak) || word != "peak")
            return -1;
        return peak;
    }

    UbusdFixture bus_;
    std::unique_ptr<BusServerProcess> server_;
};

TEST_F(SendMemory, SendHoldsOnePartAndOneObjectWhateverTheLength) {
    const int64_t object = objectBytes(kObjects - 1);
    const int64_t smallest = objectBytes(0);
    ASSERT_GT(smallest, 0);
    const int64_t allowance = sendAllowance(object);

    Message empty;
    Answers emptyAnswers;
    const int64_t overhead = sendPeak(empty.msg(), &emptyAnswers);
    EXPECT_EQ(emptyAnswers.parts, 1);

    Message big;
    ASSERT_GT(big.add(0, kObjects), 0);
    Answers answers;
    const int64_t peak = sendPeak(big.msg(), &answers);

    std::cout << "help_sendMsgToServer of " << kObjects << " x " << kParams << " ("
              << answers.total << " bytes in " << answers.parts << " parts): peak " << peak
              << " bytes, empty message " << overhead << ", so " << peak - overhead
              << " for the message; allowance " << allowance << "\n";
    // Every object reached the server, in parts of at most the allowance.
    EXPECT_GE(answers.total, static_cast<uint64_t>(kObjects * smallest));
    EXPECT_LE(answers.largest, static_cast<uint32_t>(allowance));
    EXPECT_LE(peak - overhead, allowance);
}

TEST_F(SendMemory, ToolSendHoldsTheRecordsPlusOnePart) {
    const int64_t object = objectBytes(kObjects - 1);
    ASSERT_GT(object, 0);
    const int64_t allowance = sendAllowance(object);
    int64_t records;
    {
        Message big;  // the records vynmsg builds from the document
        records = big.add(0, kObjects);
        ASSERT_GT(records, 0);
    }

    vyn::test::TempDir dir;
    const std::string emptyDoc = dir.file("empty.json");
    const std::string bigDoc = dir.file("big.json");
    const std::string text = jsonDocument(kObjects);
    ASSERT_TRUE(vyn::test::writeFileBytes(emptyDoc, jsonDocument(0)));
    ASSERT_TRUE(vyn::test::writeFileBytes(bigDoc, text));

    const int64_t overhead = toolPeak(dir, emptyDoc);
    const int64_t peak = toolPeak(dir, bigDoc);
    ASSERT_GT(overhead, 0) << "the counting allocator did not report";
    std::cout << "vynmsg send of " << kObjects << " x " << kParams << " (" << text.size()
              << " bytes of JSON, records " << records << " bytes): peak " << peak
              << ", empty message " << overhead << ", so records + " << peak - overhead - records
              << "; allowance records + " << allowance << "\n";
    // It must hold the records (or the count is not seeing the tool), and
    // neither the document's text nor its JSON tree beside them.
    EXPECT_GE(peak - overhead, records);
    EXPECT_LE(peak - overhead, records + allowance);
}

}  // namespace
