// help_sendMsgToServer's answer through a real bus daemon (whichever the
// fixture runs: the bundled one, or upstream's in the system-mode suite)
// from a server in a child process: every whole answer gives 0, whatever
// its shape and however the server built it; an answer of the library's
// encoder that lost a part on the way gives VYN_STATUS_INCOMPLETE, at any
// position, for 2 to 1000 parts; and the caller holds little of an answer
// its handler does not keep.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "answer_shapes.h"
#include "bus/transport.h"
#include "libvynhelper.h"
#include "shared_bus.h"
#include "test_support.h"

namespace {

using vyn::test::kShapes;
using vyn::test::shapedMessage;

constexpr const char *kObject = "shapes.server";
constexpr int kNoDrop = 0;
enum Drop { kFirst = 1, kMiddle, kLast };

// ---- the server (child process) --------------------------------------------

// The message last asked for, kept for the next request of the same shape.
struct Kept {
    int shape = -1, objects = -1;
    MsgHeader msg{};
    ~Kept() { release(); }
    void release() {
        if (shape >= 0)
            help_delMsg(&msg, 1);
        shape = -1;
    }
    const MsgHeader &get(int s, int n) {
        if (s != shape || n != objects) {
            release();
            msg = shapedMessage(kShapes[s], n);
            shape = s;
            objects = n;
        }
        return msg;
    }
};
Kept g_kept;

// The request's header says what to answer: MainOper objects of the shape
// Owner, and ReservdFlag which part to leave out (a Drop, or kNoDrop).
struct Ask {
    int objects, shape, drop;
};

Ask askOf(blob_attr *msg) {
    MsgHeader in = vyn::test::newMessage(4);
    help_blobToObjList(msg, &in);
    const Ask ask{static_cast<int>(in.MainOper), static_cast<int>(in.Owner),
                  static_cast<int>(in.ReservdFlag)};
    help_delMsg(&in, 1);
    return ask;
}

// The encoder's parts, paced as help_objListToBlob paces them, one left out.
int onAnswer(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    const Ask ask = askOf(msg);
    const MsgHeader &answer = g_kept.get(ask.shape, ask.objects);
    int count = 0;
    vyn::test::forEachPart(answer, [&count](blob_buf *) { ++count; });
    const int drop = ask.drop == kFirst ? 0 : ask.drop == kMiddle ? count / 2 : ask.drop == kLast ? count - 1 : -1;
    int index = 0;
    vyn::test::forEachPart(answer, [&](blob_buf *part) {
        if (index++ == drop)
            return;
        vyn::bus::paceReplies(ctx);
        ubus_send_reply(ctx, req, part->head);
    });
    return 0;
}

// A polling message of shape 0 with an empty timer list, in pieces.
int onPolld(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    const Ask ask = askOf(msg);
    TimeInfo *timers = help_createTimerList();
    blob_buf buf{};
    help_objListToBlobPolld(&buf, const_cast<MsgHeader *>(&g_kept.get(0, ask.objects)), ctx, req, timers);
    ubus_send_reply(ctx, req, buf.head);
    blob_buf_free(&buf);
    help_delTimerList(&timers);
    return 0;
}

// A buffer kept from one answer to the next, encoded without the request
// (one part however large) or with it.
int answerFromKeptBuffer(ubus_context *ctx, ubus_request_data *req, blob_buf &kept, blob_attr *msg,
                         bool inParts) {
    const Ask ask = askOf(msg);
    MsgHeader answer = shapedMessage(kShapes[0], ask.objects);
    help_objListToBlob(&kept, &answer, inParts ? ctx : nullptr, inParts ? req : nullptr);
    ubus_send_reply(ctx, req, kept.head);
    help_delMsg(&answer, 1);
    return 0;
}

blob_buf g_keptBuffer;

int onReused(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *, blob_attr *msg) {
    return answerFromKeptBuffer(ctx, req, g_keptBuffer, msg, false);
}

int onReusedInParts(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                    blob_attr *msg) {
    return answerFromKeptBuffer(ctx, req, g_keptBuffer, msg, true);
}

// The server object, added in the child process that serves it.
bool addServer(ubus_context *ctx) {
    static const ubus_method methods[] = {
        {"answer", onAnswer, 0, 0, nullptr, 0},
        {"polld", onPolld, 0, 0, nullptr, 0},
        {"reused", onReused, 0, 0, nullptr, 0},
        {"reused_in_parts", onReusedInParts, 0, 0, nullptr, 0},
    };
    static ubus_object_type type = {kObject, 0, methods, sizeof(methods) / sizeof(methods[0])};
    static ubus_object object = {};
    object.name = kObject;
    object.type = &type;
    object.methods = methods;
    object.n_methods = type.n_methods;
    return ubus_add_object(ctx, &object) == 0;
}

// ---- the caller -------------------------------------------------------------

class AnswerShapes : public vyn::test::SharedBus<addServer> {
  protected:
    // Asks for objects of the shape, one part left out as drop says.
    static int ask(const char *method, int objects, int shape = 0, int drop = kNoDrop,
                   vyn::test::Received *received = nullptr, bool handler = true) {
        MsgHeader msg = vyn::test::newMessage(4, static_cast<uint32_t>(objects),
                                              static_cast<uint32_t>(shape), drop);
        vyn::test::Received unused;
        const int status = vyn::bus::sendMsgToServer(bus_->socket_path().c_str(), msg,
                                                     handler ? vyn::test::countReceived : nullptr, kObject, method,
                                                     60000, received != nullptr ? received : &unused);
        help_delMsg(&msg, 1);
        return status;
    }
};

TEST_F(AnswerShapes, WholeAnswersOfEveryShapeAndLostPartsAtAnyPosition) {
    for (int shape = 0; shape < static_cast<int>(std::size(kShapes)); ++shape) {
        std::vector<int> counts = {1, 2, 3, 80, 82};
        if (shape == vyn::test::kStepShape)
            counts.push_back(1000);
        for (int count : counts) {
            SCOPED_TRACE(std::string(kShapes[shape].name) + ", " + std::to_string(count) + " parts");
            const int objects = count == 1 ? 3 : vyn::test::objectsForParts(kShapes[shape], count);
            vyn::test::Received whole;
            EXPECT_EQ(ask("answer", objects, shape, kNoDrop, &whole), 0);
            EXPECT_EQ(whole.parts, count);
            EXPECT_EQ(whole.objects, objects);
            if (count == 1)
                continue;
            for (int drop : {kFirst, kMiddle, kLast}) {
                SCOPED_TRACE(drop == kFirst ? "first left out" : drop == kMiddle ? "middle left out" : "last left out");
                vyn::test::Received got;
                const int status = ask("answer", objects, shape, drop, &got);
                EXPECT_EQ(got.parts, count - 1);
                // Only the last part left: the bytes of a message in one
                // part from a buffer that kept a larger allocation.
                EXPECT_EQ(status, count == 2 && drop == kFirst ? 0 : VYN_STATUS_INCOMPLETE);
            }
        }
    }
}

TEST_F(AnswerShapes, AnswersBuiltOtherwiseAreWhole) {
    struct Case {
        const char *name;
        const char *method;
        int objects;
        int parts;
    } cases[] = {
        {"polling header alone (100 bytes)", "polld", 0, 1},
        {"polling, one piece", "polld", 3, 1},
        {"polling, several pieces", "polld", 100, 6},
        // one buffer kept by the server from one answer to the next: a large
        // answer in one part, then small ones announcing its allocation
        {"kept buffer, large answer", "reused", 80, 1},
        {"kept buffer, small answer after it", "reused", 2, 1},
        {"kept buffer, again", "reused", 3, 1},
        // the same buffer in parts: the first part holds no object
        {"kept buffer in parts, small answer", "reused_in_parts", 3, 2},
        {"kept buffer in parts, large answer", "reused_in_parts", 100, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vyn::test::Received got;
        EXPECT_EQ(ask(c.method, c.objects, 0, kNoDrop, &got), 0);
        EXPECT_EQ(got.parts, c.parts);
        EXPECT_EQ(got.objects, c.objects);
    }
}

TEST_F(AnswerShapes, WithoutAHandlerNothingIsJudged) {
    const int objects = vyn::test::objectsForParts(kShapes[0], 3);
    EXPECT_EQ(ask("answer", objects, 0, kNoDrop, nullptr, false), 0);
    EXPECT_EQ(ask("answer", objects, 0, kMiddle, nullptr, false), 0);
    EXPECT_EQ(ask("answer", objects, 0, kLast, nullptr, false), 0);
}

TEST_F(AnswerShapes, ACallerWhoseHandlerKeepsNothingStaysSmall) {
    // 10^5 objects of one 600-character value: some 3500 parts, 70 MB,
    // received in a child process that starts small
    constexpr int kObjects = 100000;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t caller = fork();
    if (caller == 0) {
        close(fds[0]);
        vyn::test::Received got;
        const int status = ask("answer", kObjects, 4, kNoDrop, &got);
        rusage use{};
        getrusage(RUSAGE_SELF, &use);
        const long report[3] = {status, got.objects, use.ru_maxrss};
        (void)!write(fds[1], report, sizeof report);
        _exit(0);
    }
    close(fds[1]);
    long report[3] = {-1, -1, -1};
    EXPECT_EQ(read(fds[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(fds[0]);
    waitpid(caller, nullptr, 0);
    EXPECT_EQ(report[0], 0);
    EXPECT_EQ(report[1], kObjects);
    std::printf("[ memory   ] caller's peak RSS %ld KiB for an answer of %d objects\n", report[2], kObjects);
    // under ASan freed memory stays in quarantine; under an emulator (a
    // cross build's run) the figure is the emulator's own
    if (vyn::test::residentSizeIsTheProgram()) {
        EXPECT_LE(report[2], 32 * 1024);
    }
}

}  // namespace
