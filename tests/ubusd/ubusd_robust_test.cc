// Bus daemon against broken peers: broken framing or protocol attributes
// drop only the sender, content it passes on is refused without a drop, the
// size limit holds at its exact edge.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "raw_client.h"
#include "test_util.h"
#include "ubusd_fixture.h"
extern "C" {
#include "ubusmsg.h"
}

namespace vyn {
namespace test {
namespace {

// Each test gets a fresh instance, so bus and registrations start anew and paths such as "s" can
// be reused from test to test. good_ is the well-behaved peer: after bad input from another
// client, a ping on it shows that the daemon still serves others.
class UbusdRobust : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests can rely on a running bus
  // and a connected good_.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_TRUE(good_.connect(bus_.socket_path()));
  }
  // Connects c and registers an object without type at path; its id, 0 on failure.
  uint32_t serve(RawClient& c, const char* path) {
    // A successful ADD_OBJECT is answered by two messages, DATA with the object id and then
    // STATUS. Both are read here, otherwise the STATUS would stay in the stream and be taken for
    // the answer to the caller's next request.
    Message data, st;
    if (!c.connect(bus_.socket_path()) ||
        !c.send(msg(UBUS_MSG_ADD_OBJECT, 1, 0, attr_str(UBUS_ATTR_OBJPATH, path))) || !c.read(&data) ||
        !c.read(&st))
      return 0;
    return data.get_u32(UBUS_ATTR_OBJID);
  }

  // Declared before good_, so it is destroyed after it: the client goes away while the bus still
  // exists.
  UbusdFixture bus_;
  RawClient good_;
};

// Builds a body whose length word is taken as given instead of computed, so it can disagree with
// the content. The word counts its own 4 bytes: raw_body(12, ...) matches 8 bytes of attributes.
Bytes raw_body(uint32_t len_word, const Bytes& rest) { return cat({be32(len_word), rest}); }

// Only framing the daemon cannot follow to the next message drops a client.
TEST_F(UbusdRobust, ProtocolBreakersAreDroppedOthersKeepBeingServed) {
  const Bytes lookup_hdr = header(UBUS_MSG_LOOKUP, 1, 0);
  // Each case is a header followed only by the body's length word. A length of 2 or 0 cannot even
  // cover the 4-byte word itself, and 0x100001 is one byte more than 1 MiB.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"body shorter than its header", cat({lookup_hdr, hex("00 00 00 02")})},
      {"body length zero", cat({lookup_hdr, hex("00 00 00 00")})},
      {"announced length past the limit", cat({lookup_hdr, hex("00 10 00 01")})},
      {"largest announced length", cat({lookup_hdr, hex("7f ff ff ff")})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new client per case, since the daemon is expected to close the connection each time. The
    // failed read shows that no reply precedes the close.
    RawClient bad;
    ASSERT_TRUE(bad.connect(bus_.socket_path()));
    ASSERT_TRUE(bad.send(tc.bytes));
    Message m;
    EXPECT_FALSE(bad.read(&m)) << "got a reply of type " << int{m.type};
    EXPECT_TRUE(bad.wait_closed());
    EXPECT_TRUE(good_.ping_barrier());
  }
}

// A message whose protocol attribute is malformed (its size, a missing
// NUL, the extended bit), or whose attributes cannot be followed inside a
// sound body, is answered INVALID_ARGUMENT under its seq, and the sender
// keeps its connection and its objects. Upstream's daemon leaves such an
// attribute out and acts on the rest, or answers INVALID_ARGUMENT when the
// attributes cannot be parsed; nobody is dropped there either.
TEST_F(UbusdRobust, MalformedProtocolAttributesAreAnsweredAndTheSenderKept) {
  const Bytes lookup_hdr = header(UBUS_MSG_LOOKUP, 7, 0);
  const Bytes invoke_hdr = header(UBUS_MSG_INVOKE, 7, 0x1234);
  // Attribute lengths count their own 4-byte header but not the padding to 4 bytes. The extended
  // case has length 9, for the header and "test" with its NUL, and fills 12 bytes; only its top
  // bit makes it wrong. In the later cases the body length is sound but the walk through it fails:
  // an attribute of 16 bytes where 8 are left, a length of 0 or 2 that is below the header size,
  // or 2 leftover bytes that cannot hold a header.
  struct Case {
    const char* name;
    Bytes bytes;  // seq 7, or 1 for the whole frames (0x11223344: any object id)
  } cases[] = {
      {"int32 of three bytes", cat({invoke_hdr, body(attr(UBUS_ATTR_OBJID, hex("00 12 34")))})},
      {"int32 of five bytes", cat({invoke_hdr, body(attr(UBUS_ATTR_OBJID, hex("00 00 12 34 00")))})},
      {"status of two bytes", cat({header(UBUS_MSG_STATUS, 7, 0), body(attr(UBUS_ATTR_STATUS, hex("00 00")))})},
      {"int8 of four bytes", cat({invoke_hdr, body(attr(UBUS_ATTR_NO_REPLY, hex("00 00 00 01")))})},
      {"string without NUL", cat({invoke_hdr, body(attr(UBUS_ATTR_METHOD, hex("65 63 68 6f")))})},
      {"empty string", cat({lookup_hdr, body(attr(UBUS_ATTR_OBJPATH, {}))})},
      {"extended protocol attribute", cat({lookup_hdr, body(hex("82 00 00 09 74 65 73 74 00 00 00 00"))})},
      {"SUBSCRIBERS entry of wrong size",
       cat({header(UBUS_MSG_STATUS, 7, 0), body(attr(UBUS_ATTR_SUBSCRIBERS, hex("00 00 00 06 00 01 00 00")))})},
      {"frame: OBJID of 3 bytes",
       hex("00 05 00 01 11 22 33 44 00 00 00 18 03 00 00 07 00 00 01 00 04 00 00 06 6d 00 00 00 07 00 00 04")},
      {"frame: METHOD without NUL",
       hex("00 05 00 01 11 22 33 44 00 00 00 18 03 00 00 08 11 22 33 44 04 00 00 08 6d 6d 6d 6d 07 00 00 04")},
      {"frame: OBJPATH with the extended bit",
       hex("00 04 00 01 00 00 00 00 00 00 00 10 82 00 00 0b 76 69 63 74 69 6d 00 00")},
      {"frame: empty STATUS attribute",
       hex("00 01 00 01 00 00 00 00 00 00 00 10 01 00 00 04 03 00 00 08 11 22 33 44")},
      {"attribute longer than the body", cat({lookup_hdr, raw_body(12, hex("02 00 00 10 61 62 63 00"))})},
      {"attribute of length 0", cat({invoke_hdr, raw_body(8, hex("03 00 00 00"))})},
      {"attribute of length 2", cat({lookup_hdr, raw_body(8, hex("02 00 00 02"))})},
      {"trailing bytes after the attributes", cat({lookup_hdr, raw_body(6, hex("00 00"))})},
      {"trailing bytes after an OBJID", cat({invoke_hdr, raw_body(14, hex("03 00 00 08 11 22 33 44 00 00"))})},
      {"DATA longer than the body", cat({invoke_hdr, raw_body(12, hex("07 00 00 10 00 00 00 00"))})},
      {"frame: attribute of length 0", hex("00 05 00 01 11 22 33 44 00 00 00 08 03 00 00 00")},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case registers its own path, so it cannot collide with an object of an earlier sender
    // that the daemon has not removed yet.
    const std::string path = "victim-" + std::to_string(n++);
    RawClient sender;
    ASSERT_NE(serve(sender, path.c_str()), 0u);
    ASSERT_TRUE(sender.send(tc.bytes));
    Message m;
    ASSERT_TRUE(sender.read(&m));
    EXPECT_EQ(m.type, UBUS_MSG_STATUS);
    // The sequence number is big-endian in bytes 2 and 3 of the frame, so reading it from there
    // covers both the cases with seq 7 and the whole frames with seq 1.
    EXPECT_EQ(m.seq, tc.bytes[2] << 8 | tc.bytes[3]);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t(UBUS_STATUS_INVALID_ARGUMENT));
    EXPECT_TRUE(sender.ping_barrier());
    // its object is still registered: the path is taken
    EXPECT_EQ(status_of(good_, msg(UBUS_MSG_ADD_OBJECT, 2, 0, attr_str(UBUS_ATTR_OBJPATH, path))),
              UBUS_STATUS_INVALID_ARGUMENT);
  }
}

// Content the daemon only passes on: refused with INVALID_ARGUMENT, and the
// sender keeps its connection (and so its objects).
struct BadContent {
  const char* name;
  Bytes data;  // payload of the DATA attribute
};
// Each entry has a named blobmsg header: 4 bytes of type and length, a 2-byte name length, the
// name, a NUL and padding to 4. So the first int32 has length 10: 4 + 4 + only 2 bytes of value.
// The table case needs a check against the parent: the table is 12 bytes long and has 4 left for
// its child, which claims 12. Those 12 bytes end exactly at the end of the 20-byte DATA, so a
// check against DATA alone would accept them.
const BadContent kBadData[] = {
    {"int32 of two bytes", hex("85 00 00 0a 00 01 61 00 00 01 00 00")},
    {"plain attribute", hex("05 00 00 08 00 00 00 01")},
    {"unterminated name", hex("85 00 00 0c 00 03 61 62 63 64 00 01")},
    {"unknown blobmsg type", hex("89 00 00 08 00 01 61 00")},
    {"table child past its parent", hex("82 00 00 0c 00 01 74 00 85 00 00 0c 00 01 61 00 00 00 00 01")},
    {"inner length past the DATA", hex("85 00 00 40 00 01 61 00 00 00 00 01")},
    {"string without NUL", hex("83 00 00 0c 00 01 73 00 61 62 63 64")},
};

TEST_F(UbusdRobust, RequestsWithRefusedDataAreAnsweredAndTheSenderKept) {
  RawClient server;
  uint32_t obj = serve(server, "s");
  ASSERT_NE(obj, 0u);
  for (const auto& tc : kBadData) {
    SCOPED_TRACE(tc.name);
    // Covers a request that would be forwarded (INVOKE) as well as ones the daemon answers itself
    // (PING, LOOKUP). peer is kept beside the attributes because the refusal must carry the same
    // peer as the request.
    struct {
      uint8_t type;
      uint32_t peer;
      Bytes attrs;
    } requests[] = {
        {UBUS_MSG_INVOKE, obj, cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m"),
                                    attr(UBUS_ATTR_DATA, tc.data)})},
        // a bad first DATA counts even when a good one follows
        {UBUS_MSG_INVOKE, obj, cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m"),
                                    attr(UBUS_ATTR_DATA, tc.data), attr(UBUS_ATTR_DATA, {})})},
        {UBUS_MSG_PING, 0, attr(UBUS_ATTR_DATA, tc.data)},
        {UBUS_MSG_LOOKUP, 0, attr(UBUS_ATTR_DATA, tc.data)},
    };
    // Restarts for each payload, so the four requests use 21 to 24. That is enough to tell them
    // apart, because each answer is read before the next request goes out.
    uint16_t seq = 20;
    for (const auto& r : requests) {
      ASSERT_TRUE(good_.send(msg(r.type, ++seq, r.peer, r.attrs)));
      Message m;
      ASSERT_TRUE(good_.read(&m));
      EXPECT_EQ(m.type, UBUS_MSG_STATUS);
      EXPECT_EQ(m.seq, seq);
      EXPECT_EQ(m.peer, r.peer);
      EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_INVALID_ARGUMENT});
      EXPECT_TRUE(good_.ping_barrier());
    }
    EXPECT_TRUE(server.ping_barrier());  // nothing was forwarded
  }
  // the object is still served
  ASSERT_TRUE(good_.send(msg(UBUS_MSG_INVOKE, 99, obj,
                             cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m")}))));
  Message in;
  // This must be the call with seq 99. Had one of the refused INVOKEs reached the server, it would
  // be read here first.
  ASSERT_TRUE(server.read(&in));
  EXPECT_EQ(in.type, UBUS_MSG_INVOKE);
  EXPECT_EQ(in.seq, 99);
}

TEST_F(UbusdRobust, ReplyWithRefusedDataEndsTheCallAndKeepsTheServer) {
  RawClient server;
  uint32_t obj = serve(server, "s");
  ASSERT_NE(obj, 0u);
  // Grows over both loops, giving every call its own number, so a leftover reply to an earlier
  // call cannot pass for one to the current call.
  uint16_t seq = 30;
  for (const auto& tc : kBadData) {
    SCOPED_TRACE(tc.name);
    // The refused payload is tried both in a DATA part and in the closing STATUS, as either may
    // carry content to the caller.
    for (uint8_t type : {uint8_t{UBUS_MSG_DATA}, uint8_t{UBUS_MSG_STATUS}}) {
      SCOPED_TRACE(int{type});
      ++seq;
      ASSERT_TRUE(good_.send(msg(UBUS_MSG_INVOKE, seq, obj,
                                 cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m")}))));
      Message in;
      ASSERT_TRUE(server.read(&in));
      Bytes good_reply = cat({attr_u32(UBUS_ATTR_OBJID, obj), attr(UBUS_ATTR_DATA, {})});
      Bytes bad_reply = cat({attr_u32(UBUS_ATTR_OBJID, obj), attr(UBUS_ATTR_DATA, tc.data)});
      // The bad STATUS claims success (0), so the INVALID_ARGUMENT the caller sees can only come
      // from the daemon's refusal of the content.
      if (type == UBUS_MSG_STATUS) bad_reply = cat({attr_u32(UBUS_ATTR_STATUS, 0), bad_reply});
      // a good part, the refused one, then what would have ended the call
      ASSERT_TRUE(server.send(msg(UBUS_MSG_DATA, seq, good_.id(), good_reply)));
      ASSERT_TRUE(server.send(msg(type, seq, good_.id(), bad_reply)));
      ASSERT_TRUE(server.send(msg(UBUS_MSG_STATUS, seq, good_.id(),
                                  cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, obj)}))));
      // The daemon has handled all three replies once this returns, and the server is still
      // connected. Only then is the caller's side checked.
      ASSERT_TRUE(server.ping_barrier());
      Message m;
      ASSERT_TRUE(good_.read(&m));
      EXPECT_EQ(m.type, UBUS_MSG_DATA);
      ASSERT_TRUE(good_.read(&m));
      EXPECT_EQ(m.type, UBUS_MSG_STATUS);
      EXPECT_EQ(m.seq, seq);
      EXPECT_EQ(m.peer, obj);
      EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_INVALID_ARGUMENT});
      // The call ended with the refusal, so the server's own closing STATUS must not arrive as a
      // second end.
      EXPECT_TRUE(good_.ping_barrier());
    }
  }
}

TEST_F(UbusdRobust, RefusedSignatureGivesAnObjectWithoutType) {
  RawClient owner;
  ASSERT_TRUE(owner.connect(bus_.socket_path()));
  // The signature's table announces 16 bytes but only 8 are present. Unlike bad DATA, this does
  // not fail the request: the object gets an id and the reply merely lacks OBJTYPE.
  ASSERT_TRUE(owner.send(msg(UBUS_MSG_ADD_OBJECT, 1, 0,
                             cat({attr_str(UBUS_ATTR_OBJPATH, "untyped"),
                                  attr(UBUS_ATTR_SIGNATURE, hex("82 00 00 10 00 01 6d 00"))}))));
  Message data, st;
  ASSERT_TRUE(owner.read(&data));
  EXPECT_EQ(data.type, UBUS_MSG_DATA);
  EXPECT_NE(data.get_u32(UBUS_ATTR_OBJID), 0u);
  EXPECT_FALSE(data.has(UBUS_ATTR_OBJTYPE));
  ASSERT_TRUE(owner.read(&st));
  EXPECT_EQ(st.get_u32(UBUS_ATTR_STATUS), 0u);
  // never listed, but its path is taken
  ASSERT_TRUE(good_.send(msg(UBUS_MSG_LOOKUP, 2, 0, attr_str(UBUS_ATTR_OBJPATH, "untyped"))));
  Message m;
  ASSERT_TRUE(good_.read(&m));
  EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_NOT_FOUND});
  EXPECT_TRUE(owner.ping_barrier());
}

TEST_F(UbusdRobust, DeepNestingWithinTheLimitIsAcceptedPastItRefused) {
  // DATA holding `depth` nested tables named "t"
  auto nested = [](int depth) {
    Bytes inner;
    // Wraps from the inside out. Each level adds 8 bytes, 4 for the attribute header (extended
    // bit, type 2 for a table, length) and 4 for the name block. Depth 2 is thus a table of length
    // 16 around one of length 8.
    for (int i = 0; i < depth; i++) inner = cat({be32(0x82000000u | uint32_t(8 + inner.size())), hex("00 01 74 00"), inner});
    return inner;
  };
  struct Case {
    int depth;
    // Depth 64 takes 512 bytes and depth 65 takes 520, so the two differ by one level and the
    // refusal is about depth, not size.
    bool accepted;
  } cases[] = {{64, true}, {65, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.depth);
    RawClient c;
    ASSERT_TRUE(c.connect(bus_.socket_path()));
    ASSERT_TRUE(c.send(msg(UBUS_MSG_PING, 1, 0, attr(UBUS_ATTR_DATA, nested(tc.depth)))));
    Message m;
    ASSERT_TRUE(c.read(&m));
    EXPECT_EQ(m.type, tc.accepted ? UBUS_MSG_DATA : UBUS_MSG_STATUS);
    // An accepted PING is answered by DATA and then STATUS, a refused one by STATUS alone. Reading
    // a second message in the refused case would wait for something that is not sent.
    if (tc.accepted) {
      ASSERT_TRUE(c.read(&m));
    }
    EXPECT_EQ(m.type, UBUS_MSG_STATUS);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), tc.accepted ? 0u : uint32_t{UBUS_STATUS_INVALID_ARGUMENT});
    EXPECT_TRUE(c.ping_barrier());
    EXPECT_TRUE(good_.ping_barrier());
  }
}

TEST_F(UbusdRobust, MessageSizeLimitIsExact) {
  // PING with one ignored id-0 attribute filling the body to `len` bytes
  auto ping = [](size_t len) {
    Bytes filler = be32(uint32_t(len - 4));
    filler.resize(len - 4, 0);
    Bytes b = cat({be32(uint32_t(len)), filler});
    return std::make_pair(cat({header(UBUS_MSG_PING, 7, 0), b}), b);
  };
  {
    RawClient c;
    ASSERT_TRUE(c.connect(bus_.socket_path()));
    auto p = ping(kUbusMaxMsgLen);
    ASSERT_TRUE(c.send(p.first));
    Message m;
    ASSERT_TRUE(c.read(&m));
    EXPECT_EQ(m.type, UBUS_MSG_DATA);
    EXPECT_EQ(m.body.size(), kUbusMaxMsgLen);
    EXPECT_TRUE(m.body == p.second);
    ASSERT_TRUE(c.read(&m));
    EXPECT_EQ(m.type, UBUS_MSG_STATUS);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), 0u);
  }
  // One byte over tests the exact edge, four bytes over the next length that is a multiple of 4.
  for (size_t over : {kUbusMaxMsgLen + 1, kUbusMaxMsgLen + 4}) {
    SCOPED_TRACE(over);
    RawClient c;
    ASSERT_TRUE(c.connect(bus_.socket_path()));
    // only the header goes out: the daemon must not wait for the body
    auto p = ping(over);
    // The 12 bytes are the 8-byte message header and the body's length word, which is all the
    // daemon needs to see that the limit is exceeded.
    ASSERT_TRUE(c.send(Bytes(p.first.begin(), p.first.begin() + 12)));
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(good_.ping_barrier());
  }
}

TEST_F(UbusdRobust, MessagesSplitAtEveryByteAreReassembled) {
  Bytes m1 = msg(UBUS_MSG_LOOKUP, 5, 0, attr_str(UBUS_ATTR_OBJPATH, "absent"));
  // With two messages back to back, the cuts fall inside the first header, its length word and its
  // attribute, exactly between the messages, and inside the second one. In each case both must be
  // answered, so neither a partial message nor the bytes after a complete one may be lost.
  Bytes two = cat({m1, m1});
  for (size_t cut = 1; cut < two.size(); cut++) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(good_.send(Bytes(two.begin(), two.begin() + cut)));
    ASSERT_TRUE(good_.send(Bytes(two.begin() + cut, two.end())));
    for (int i = 0; i < 2; i++) {
      Message m;
      ASSERT_TRUE(good_.read(&m));
      EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_NOT_FOUND});
    }
  }
}

TEST_F(UbusdRobust, ServerThatBreaksTheProtocolFailsItsCallers) {
  RawClient server, caller;
  ASSERT_TRUE(server.connect(bus_.socket_path()));
  ASSERT_TRUE(caller.connect(bus_.socket_path()));
  ASSERT_TRUE(server.send(msg(UBUS_MSG_ADD_OBJECT, 1, 0, attr_str(UBUS_ATTR_OBJPATH, "s"))));
  Message data, st;
  ASSERT_TRUE(server.read(&data));
  ASSERT_TRUE(server.read(&st));
  uint32_t obj = data.get_u32(UBUS_ATTR_OBJID);
  ASSERT_TRUE(caller.send(msg(UBUS_MSG_INVOKE, 2, obj,
                              cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m")}))));
  Message in;
  // Reading the INVOKE first makes sure the call is pending at the server before the server breaks
  // the protocol.
  ASSERT_TRUE(server.read(&in));
  // a reply announcing more than the limit
  ASSERT_TRUE(server.send(cat({header(UBUS_MSG_DATA, 2, caller.id()), hex("00 20 00 00")})));
  EXPECT_TRUE(server.wait_closed());
  Message m;
  // The caller is not left waiting: the pending call ends with a STATUS that names the called
  // object as peer, although the server never finished a reply.
  ASSERT_TRUE(caller.read(&m));
  EXPECT_EQ(m.type, UBUS_MSG_STATUS);
  EXPECT_EQ(m.peer, obj);
  EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_CONNECTION_FAILED});
}

}  // namespace
}  // namespace test
}  // namespace vyn
