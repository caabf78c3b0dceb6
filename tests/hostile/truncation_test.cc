// Every golden blob vector cut at every byte, through every decoder that
// reads blob messages (object lists, polling messages, notifications, flat
// lists, web socket daemon messages, the last also rendered as JSON text):
// no fault (the cut input sits in a heap block of exactly its size, so a
// read past it traps in the ASan build), the documented result, the counters
// back at 0, terminated texts, and what is decoded is a prefix of what the
// whole vector decodes to.
//
// Vectors up to kEveryByteLimit bytes are cut at every byte. The larger ones
// (reply parts, and whole-buffer encodings of messages whose reply parts are
// vectors of their own) are cut at every byte of their first kHeadEdge and
// last kTailEdge bytes (the header, the first objects, the last object and
// "MsgSize") and at a stride between, chosen so that each vector's strided
// cuts decode about kStridedBudget bytes in all: each cut decodes its whole
// prefix again, and the run must stay in seconds under ASan.
//
// The decoders are the rows of kDecoders, one test each. A new decoder is
// one more row: a name, whether it reads a root attribute or a bare area, a
// function that decodes one input and checks its outcome against the whole
// input's, and (for a row whose core another row already cuts) a smaller
// budget.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "libhelper.h"
#include "test_support.h"

namespace {

using namespace vyn::test;

constexpr size_t kEveryByteLimit = 8 * 1024;
constexpr size_t kHeadEdge = 512;
constexpr size_t kTailEdge = 64;
constexpr size_t kMinStride = 97;
constexpr size_t kStridedBudget = 4u << 20;
// A row whose decoder core another row already cuts in full cuts the large
// vectors only at their head and at a stride for this budget.
constexpr size_t kRepeatBudget = 1u << 20;

// What a row is given: the cut input and the same decoder's view of the
// whole vector (from the row's own run on the uncut bytes).
struct Input {
    blob_attr *root;      // root-reading rows: a root whose length field says len
    const uint8_t *area;  // area-reading rows: the first len bytes of the payload
    size_t len;
};

struct Decoder {
    const char *name;
    bool readsRoot;
    // Decodes in and appends a description of the outcome to out; the
    // description of a cut input is checked against that of the whole.
    std::function<void(const Input &in, std::vector<uint64_t> &out)> decode;
    // How the outcome of a cut input relates to the whole: true = it must be
    // a prefix of the whole's objects (lists), false = anything defined.
    bool prefixOfWhole;
    // The row's core is another row's (see kRepeatBudget).
    bool repeatsCore = false;
};

// help_blobToObjList into a fresh list of the flavour subOper selects.
void decodeList(uint32_t subOper, const Input &in, std::vector<uint64_t> &out) {
    MsgHeader msg = newMessage(subOper);
    EXPECT_EQ(help_blobToObjList(in.root, &msg), 0);
    EXPECT_EQ(nMsgHeaderCount, 0);
    EXPECT_EQ(nObjParamCount, 0);
    msg.SubOper = subOper;
    bool textsOk = false;
    out = digest(msg, &textsOk);
    EXPECT_TRUE(textsOk) << "a text not terminated in its field";
    help_delMsg(&msg, 1);
}

// help_blobToObjListPolld into a fresh value-flavour list and timer list;
// the objects' digest, or (timers) one word per timer entry.
void decodePolld(const Input &in, std::vector<uint64_t> &out, bool timers) {
    MsgHeader msg = newMessage(0x4);
    TimeInfo *list = help_createTimerList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(help_blobToObjListPolld(in.root, &msg, list), 0);
    EXPECT_TRUE(help_msgFlavour(msg.SubOper) == HELP_FLAVOUR_VALUE) << "SubOper " << msg.SubOper;
    msg.SubOper = 0x4;
    bool textsOk = false;
    std::vector<uint64_t> objects = digest(msg, &textsOk);
    EXPECT_TRUE(textsOk) << "a text not terminated in its field";
    if (timers) {
        for (const list_head *p = list->xLink.next; p != &list->xLink; p = p->next) {
            const auto *t = reinterpret_cast<const TimeInfo *>(reinterpret_cast<const char *>(p) -
                                                               offsetof(TimeInfo, xLink));
            out.push_back((uint64_t{t->unRequest_type} << 40) ^ (uint64_t{t->unOccurrence} << 20) ^
                          t->unTimeOut);
        }
    } else {
        out = std::move(objects);
    }
    help_delMsg(&msg, 1);
    help_delTimerList(&list);
}

// Hashes of texts, one per entry (a list compared by prefix).
std::vector<uint64_t> hashed(const std::vector<std::string> &rows) {
    std::vector<uint64_t> out;
    for (const std::string &r : rows)
        out.push_back(std::hash<std::string>{}(r));
    return out;
}

// help_blobToNotifyList: a new list every time, pairs with a name, ids and
// flags 0. The numbers are taken by type wherever they stand, so only the
// pairs are compared with the whole's.
void decodeNotify(const Input &in, std::vector<uint64_t> &out) {
    NotifyList list{3, 3, nullptr};
    EXPECT_EQ(help_blobToNotifyList(in.root, &list), 0);
    ASSERT_NE(list.ParamListHead, nullptr);
    bool textsOk = false;
    const std::vector<std::string> rows = paramRows(list.ParamListHead, &textsOk);
    EXPECT_TRUE(textsOk) << "a text not terminated in its field";
    for (const std::string &r : rows) {
        EXPECT_NE(r[0], '|') << "a pair without a name";
        EXPECT_EQ(r.substr(r.size() - 4), "|0|0") << r;
    }
    help_delParam(list.ParamListHead, HELP_DELPARAM_ALL);
    out = hashed(rows);
}

// help_constructParamListFromBlob: ids 0, flags 0 (integer) or 1 (string).
void decodeFlat(const Input &in, std::vector<uint64_t> &out) {
    ParamList *head = HELP_CREATE_PARAM();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(help_constructParamListFromBlob(in.root, head), 0);
    bool textsOk = false;
    const std::vector<std::string> rows = paramRows(head, &textsOk);
    EXPECT_TRUE(textsOk) << "a text not terminated in its field";
    for (const std::string &r : rows) {
        const std::string tail = r.substr(r.size() - 4);
        EXPECT_TRUE(tail == "|0|0" || tail == "|0|1") << r;
    }
    help_delParam(head, HELP_DELPARAM_ALL);
    out = hashed(rows);
}

// help_blobToWsdData: always a value-flavour list under a new head, the
// counters back at 0; and what it decodes renders as one JSON text.
void decodeWsd(const Input &in, std::vector<uint64_t> &out) {
    WsdData d{};
    ASSERT_EQ(help_blobToWsdData(in.root, &d), 0);
    EXPECT_EQ(nMsgHeaderCount, 0);
    EXPECT_EQ(nObjParamCount, 0);
    ASSERT_NE(d.Msg.ObjListHead, nullptr);
    EXPECT_EQ(help_msgFlavour(d.Msg.SubOper), HELP_FLAVOUR_VALUE);
    EXPECT_LE(d.Action, 0xffu);
    bool textsOk = false;
    out = digest(d.Msg, &textsOk);
    EXPECT_TRUE(textsOk) << "a text not terminated in its field";
    char *text = nullptr;
    ASSERT_EQ(help_getJsonFormat(&d.Msg, &text), 0);
    const std::string json(text);
    std::free(text);
    EXPECT_EQ(json.compare(0, 4, "  {\n"), 0);
    EXPECT_GE(json.size(), 10u);
    EXPECT_EQ(json.compare(json.size() - 6, 6, "   } \n"), 0);
    help_delMsg(&d.Msg, 1);
}

const Decoder kDecoders[] = {
    {"blobToObjListPolld objects", true, [](const Input &in, auto &out) { decodePolld(in, out, false); }, true},
    // The same calls as the row above, which cuts them in full.
    {"blobToObjListPolld timers", true, [](const Input &in, auto &out) { decodePolld(in, out, true); }, true,
     true},
    {"blobToObjList value", true, [](const Input &in, auto &out) { decodeList(0x4, in, out); }, true},
    {"blobToObjList attribute", true, [](const Input &in, auto &out) { decodeList(0x8, in, out); }, true},
    {"blobToObjList ACS", true, [](const Input &in, auto &out) { decodeList(0x10, in, out); }, true},
    {"blobToObjList no flavour", true,
     [](const Input &in, auto &out) {
         decodeList(0x20, in, out);
         EXPECT_TRUE(out.empty());
     },
     true},
    {"getMsgType", false,
     [](const Input &in, auto &out) {
         uint32_t t = help_getMsgType(reinterpret_cast<blob_attr *>(const_cast<uint8_t *>(in.area)),
                                      static_cast<uint32_t>(in.len));
         out.push_back(t);
     },
     false},
    {"blobToDataModStat", true,
     [](const Input &in, auto &out) {
         DataModStat stat{};
         EXPECT_EQ(help_blobToDataModStat(in.root, &stat), 0);
         out.push_back((uint64_t{stat.ObjCnt} << 32) | stat.PramCnt);
     },
     false},
    {"blobToNotifyList", true, decodeNotify, true},
    {"constructParamListFromBlob", true, decodeFlat, true},
    // Its object list is the value-flavour decoder's, cut in full above; its
    // own parts are the top-level walk and the JSON text.
    {"blobToWsdData, rendered", true, decodeWsd, true, true},
};

// What whole vectors of each decoder's own kind decode to: the rows read
// real messages, so that "a prefix of the whole" is not trivially true.
struct WholeCount {
    const char *vector;
    const char *decoder;
    size_t entries;
};
const WholeCount kWholeCounts[] = {
    {"msg-example.blob", "blobToObjList value", 1},
    {"msg-attr.blob", "blobToObjList attribute", 2},
    {"msg-acs.blob", "blobToObjList ACS", 2},
    {"polld-mix.blob", "blobToObjListPolld objects", 3},
    {"polld-mix.blob", "blobToObjListPolld timers", 4},
    {"notify-two.blob", "blobToNotifyList", 2},
    {"flat-mixed.blob", "constructParamListFromBlob", 8},
    {"wsd-objects.blob", "blobToWsdData, rendered", 1},
    {"msg-three-parts.part-001.blob", "blobToWsdData, rendered", 19},
};

bool isPrefix(const std::vector<uint64_t> &got, const std::vector<uint64_t> &whole) {
    if (got.size() > whole.size())
        return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != whole[i])
            return false;
    }
    return true;
}

// The first len bytes of a root, its length field set to len.
std::vector<uint8_t> cutRoot(const std::vector<uint8_t> &bytes, size_t len) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
    const uint32_t word = (static_cast<uint32_t>(cut[0]) << 24) & ~BLOB_ATTR_LEN_MASK;
    const uint32_t v = word | static_cast<uint32_t>(len);
    cut[0] = static_cast<uint8_t>(v >> 24);
    cut[1] = static_cast<uint8_t>(v >> 16);
    cut[2] = static_cast<uint8_t>(v >> 8);
    cut[3] = static_cast<uint8_t>(v);
    return cut;
}

void runCut(const Decoder &dec, const std::vector<uint8_t> &bytes, size_t len,
            std::vector<uint64_t> &out) {
    if (dec.readsRoot) {
        ExactBlock block(cutRoot(bytes, len));
        dec.decode({block.attr(), nullptr, len}, out);
    } else {
        ExactBlock block(bytes.data() + 4, len);
        dec.decode({nullptr, block.data(), len}, out);
    }
}


bool cutHere(size_t len, size_t whole, bool repeatsCore) {
    if (whole <= kEveryByteLimit || len < kHeadEdge || (!repeatsCore && whole - len < kTailEdge))
        return true;
    const size_t budget = repeatsCore ? kRepeatBudget : kStridedBudget;
    const size_t stride = std::max(kMinStride, (whole * whole / (2 * budget)) | 1);
    return len % stride == 0;
}

// Failures also go to standard error as they happen: standard output, where
// they are printed, is quiet during the run.
// Listens while it lives.
class FailuresToStderr : public testing::EmptyTestEventListener {
  public:
    FailuresToStderr() { testing::UnitTest::GetInstance()->listeners().Append(this); }
    ~FailuresToStderr() override { testing::UnitTest::GetInstance()->listeners().Release(this); }
    FailuresToStderr(const FailuresToStderr &) = delete;
    FailuresToStderr &operator=(const FailuresToStderr &) = delete;

  private:
    void OnTestPartResult(const testing::TestPartResult &r) override {
        if (r.failed())
            std::fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?",
                         r.line_number(), r.message());
    }
};

class Truncation : public testing::TestWithParam<Decoder> {};

TEST_P(Truncation, EveryBlobVectorAtEveryByte) {
    const Decoder &dec = GetParam();
    const std::vector<std::string> names = blobVectors();
    ASSERT_FALSE(names.empty()) << "no *.blob in " << vectorsDir();
    // Debug lines of the decoder are not wanted for thousands of inputs.
    SyslogCapture quiet;
    // The decoders print the integer attributes they do not use, millions of
    // lines here.
    QuietFd quietStdout(STDOUT_FILENO);
    FailuresToStderr toStderr;
    size_t inputs = 0;
    for (const std::string &name : names) {
        const std::vector<uint8_t> bytes = vectorBytes(name);
        ASSERT_GE(bytes.size(), 4u) << name;
        ASSERT_EQ(blob_raw_len(reinterpret_cast<const blob_attr *>(bytes.data())), bytes.size()) << name;
        {
            SCOPED_TRACE(name + " / " + dec.name);
            const size_t first = dec.readsRoot ? 4 : 0;
            const size_t whole = dec.readsRoot ? bytes.size() : bytes.size() - 4;
            std::vector<uint64_t> full;
            runCut(dec, bytes, whole, full);
            for (const WholeCount &w : kWholeCounts) {
                if (name == w.vector && std::string(dec.name) == w.decoder) {
                    EXPECT_EQ(full.size(), w.entries) << "entries of the whole vector";
                }
            }
            for (size_t len = first; len < whole; ++len) {
                if (!cutHere(len, whole, dec.repeatsCore))
                    continue;
                std::vector<uint64_t> got;
                runCut(dec, bytes, len, got);
                ++inputs;
                if (dec.prefixOfWhole) {
                    ASSERT_TRUE(isPrefix(got, full)) << "cut at " << len << " of " << whole;
                }
                if (testing::Test::HasFailure())
                    FAIL() << "cut at " << len << " of " << whole;
            }
        }
    }
    RecordProperty("inputs", static_cast<int>(inputs));
}

std::string decoderName(const testing::TestParamInfo<Decoder> &info) {
    std::string s;
    for (const char *p = info.param.name; *p; ++p)
        s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Decoders, Truncation, testing::ValuesIn(kDecoders), decoderName);

}  // namespace
