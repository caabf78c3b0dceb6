// Bus daemon protocol over raw sockets: hello, lookups, objects, invoke
// routing and reply forwarding, compared with captured traffic.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "ubusd_test_base.h"
extern "C" {
#include "ubusmsg.h"
}

namespace vyn {
namespace test {
namespace {

// Signature of one method "status" with policy code:INT32, n:INT32.
const Bytes kStatusMethod = hex(
    "82 00 00 2c 00 06 73 74 61 74 75 73 00 00 00 00"
    "85 00 00 10 00 04 63 6f 64 65 00 00 00 00 00 05"
    "85 00 00 0c 00 01 6e 00 00 00 00 05");
// {"a":1,"b":"x"} without the root header.
const Bytes kEchoArgs = hex(
    "85 00 00 0c 00 01 61 00 00 00 00 01"
    "83 00 00 0a 00 01 62 00 78 00 00 00");

class UbusdProto : public UbusdTest {
 protected:
  // Adds an object with the one-method signature above, under seq 1. The daemon makes a type for
  // the signature, and its id is stored through type when the caller passes a pointer. Callers
  // take an id of 0 as failure.
  uint32_t add_test_object(RawClient& c, const std::string& path, uint32_t* type = nullptr) {
    return add_object(c, 1,
                      cat({attr_str(UBUS_ATTR_OBJPATH, path), attr(UBUS_ATTR_SIGNATURE, kStatusMethod)}),
                      type);
  }
};

TEST_F(UbusdProto, HelloCarriesANewClientIdAndAnEmptyBody) {
  RawClient a, b;
  // false leaves the hello unread on the socket, so that the test can read it itself.
  ASSERT_TRUE(a.connect(bus_.socket_path(), false));
  ASSERT_TRUE(b.connect(bus_.socket_path(), false));
  Message ha, hb;
  ASSERT_TRUE(a.read(&ha));
  ASSERT_TRUE(b.read(&hb));
  // The client id differs from run to run, so it is taken from the message and put into the
  // expected bytes. Everything else is fixed: a zero type and seq, and a body whose length of 4 is
  // just its own header.
  EXPECT_EQ(to_hex(ha.raw), to_hex(cat({hex("00 00 00 00"), be32(ha.peer), hex("00 00 00 04")})));
  EXPECT_GE(ha.peer, uint32_t{UBUS_SYSTEM_OBJECT_MAX});
  EXPECT_GE(hb.peer, uint32_t{UBUS_SYSTEM_OBJECT_MAX});
  EXPECT_NE(ha.peer, hb.peer);
}

TEST_F(UbusdProto, LookupOfAbsentObjectMatchesCapture) {
  auto c = client();
  ASSERT_TRUE(c->send(hex("00 04 00 01 00 00 00 00 00 00 00 10 02 00 00 09 74 65 73 74 00 00 00 00")));
  Message m;
  ASSERT_TRUE(c->read(&m));
  // The answer repeats the seq of the request and holds nothing but the status, 4 for not found.
  // No DATA comes before it.
  EXPECT_EQ(to_hex(m.raw), "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 04");
}

TEST_F(UbusdProto, AddedObjectIsListedWithPathIdTypeAndSignature) {
  auto server = client();
  uint32_t type = 0;
  uint32_t id = add_test_object(*server, "test", &type);
  ASSERT_GE(id, uint32_t{UBUS_SYSTEM_OBJECT_MAX});
  ASSERT_GE(type, uint32_t{UBUS_SYSTEM_OBJECT_MAX});
  EXPECT_NE(id, type);

  auto c = client();
  ASSERT_TRUE(c->send(hex("00 04 00 01 00 00 00 00 00 00 00 10 02 00 00 09 74 65 73 74 00 00 00 00")));
  Message data, status;
  ASSERT_TRUE(c->read(&data));
  // The header is compared apart from the body because the body holds ids chosen at run time.
  // Comparing the body as bytes also fixes the order of its attributes: path, id, type, signature.
  EXPECT_EQ(to_hex(Bytes(data.raw.begin(), data.raw.begin() + 8)), "00 02 00 01 00 00 00 00");
  Bytes expect = body(cat({attr_str(UBUS_ATTR_OBJPATH, "test"), attr_u32(UBUS_ATTR_OBJID, id),
                           attr_u32(UBUS_ATTR_OBJTYPE, type), attr(UBUS_ATTR_SIGNATURE, kStatusMethod)}));
  EXPECT_EQ(to_hex(data.body), to_hex(expect));
  ASSERT_TRUE(c->read(&status));
  EXPECT_EQ(to_hex(status.raw), "00 01 00 01 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00");
}

TEST_F(UbusdProto, LookupPatterns) {
  auto server = client();
  // "net.b" is added before "net.a", yet the expected lists below have "net.a" first: a listing
  // comes in path order, not in the order of adding.
  for (const char* path : {"net.b", "net.a", "netx", "other"}) ASSERT_NE(add_test_object(*server, path), 0u);
  // an object without a type is never listed
  ASSERT_NE(add_object(*server, 2, cat({attr_str(UBUS_ATTR_OBJPATH, "net.untyped"),
                                         attr_u32(UBUS_ATTR_OBJTYPE, 0x12345678)})),
            0u);

  struct Case {
    const char* name;
    Bytes attrs;
    std::vector<std::string> paths;
    uint32_t status;
  } cases[] = {
      {"exact", attr_str(UBUS_ATTR_OBJPATH, "net.a"), {"net.a"}, 0},
      {"prefix", attr_str(UBUS_ATTR_OBJPATH, "net.*"), {"net.a", "net.b"}, 0},
      {"prefix without dot", attr_str(UBUS_ATTR_OBJPATH, "net*"), {"net.a", "net.b", "netx"}, 0},
      {"star", attr_str(UBUS_ATTR_OBJPATH, "*"), {"net.a", "net.b", "netx", "other"}, 0},
      {"no path", {}, {"net.a", "net.b", "netx", "other"}, 0},
      {"empty path", attr_str(UBUS_ATTR_OBJPATH, ""), {}, UBUS_STATUS_INVALID_ARGUMENT},
      {"no match", attr_str(UBUS_ATTR_OBJPATH, "nope*"), {}, UBUS_STATUS_NOT_FOUND},
      {"untyped", attr_str(UBUS_ATTR_OBJPATH, "net.untyped"), {}, UBUS_STATUS_NOT_FOUND},
  };
  auto c = client();
  uint16_t seq = 10;
  // Each lookup gets its own seq, 11 for the first, so an answer left over from an earlier case
  // would show up as a wrong seq.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(c->send(msg(UBUS_MSG_LOOKUP, ++seq, 0, tc.attrs)));
    std::vector<std::string> got;
    Message m;
    // DATA messages come one per object, and the first message of another type ends the listing.
    // It stays in m for the checks after the loop.
    while (c->read(&m) && m.type == UBUS_MSG_DATA) {
      EXPECT_EQ(m.seq, seq);
      EXPECT_EQ(m.ids(), (std::vector<int>{UBUS_ATTR_OBJPATH, UBUS_ATTR_OBJID, UBUS_ATTR_OBJTYPE,
                                           UBUS_ATTR_SIGNATURE}));
      Bytes p = m.get(UBUS_ATTR_OBJPATH);
      // The path attribute includes its terminating zero byte, which is left out of the string.
      got.emplace_back(p.begin(), p.end() - 1);
    }
    EXPECT_EQ(m.type, UBUS_MSG_STATUS);
    EXPECT_EQ(m.seq, seq);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), tc.status);
    EXPECT_EQ(got, tc.paths);
  }
}

TEST_F(UbusdProto, AddObjectVariants) {
  auto server = client();
  uint32_t type = 0;
  uint32_t first = add_test_object(*server, "first", &type);
  ASSERT_NE(first, 0u);

  // a known type id is reused; the reply carries no OBJTYPE
  ASSERT_TRUE(server->send(msg(UBUS_MSG_ADD_OBJECT, 5, 0,
                               cat({attr_str(UBUS_ATTR_OBJPATH, "second"), attr_u32(UBUS_ATTR_OBJTYPE, type)}))));
  Message data, status;
  ASSERT_TRUE(server->read(&data));
  EXPECT_EQ(data.type, UBUS_MSG_DATA);
  // The sender named the type itself, so it is not told again. Compare add_test_object, where the
  // daemon makes the type and reports its id.
  EXPECT_EQ(data.ids(), std::vector<int>{UBUS_ATTR_OBJID});
  ASSERT_TRUE(server->read(&status));
  EXPECT_EQ(status.get_u32(UBUS_ATTR_STATUS), 0u);

  ASSERT_TRUE(server->send(msg(UBUS_MSG_LOOKUP, 6, 0, attr_str(UBUS_ATTR_OBJPATH, "second"))));
  // "second" was added without a signature. The lookup shows the one from "first", so the
  // signature belongs to the type and objects share it.
  ASSERT_TRUE(server->read(&data));
  EXPECT_EQ(data.get_u32(UBUS_ATTR_OBJTYPE), type);
  EXPECT_EQ(data.get(UBUS_ATTR_SIGNATURE), kStatusMethod);
  // This status closes the lookup. Left unread, it would be taken for the answer to the next
  // request.
  ASSERT_TRUE(server->read(&status));

  // duplicate path: STATUS 2 without DATA
  ASSERT_TRUE(server->send(msg(UBUS_MSG_ADD_OBJECT, 7, 0,
                               cat({attr_str(UBUS_ATTR_OBJPATH, "first"), attr(UBUS_ATTR_SIGNATURE, {})}))));
  // Read straight into status: a DATA message sent first would fail the type check that follows.
  ASSERT_TRUE(server->read(&status));
  EXPECT_EQ(status.type, UBUS_MSG_STATUS);
  EXPECT_EQ(status.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_INVALID_ARGUMENT});

  // anonymous object: an id, nothing else
  ASSERT_TRUE(server->send(msg(UBUS_MSG_ADD_OBJECT, 8, 0, {})));
  ASSERT_TRUE(server->read(&data));
  EXPECT_EQ(data.ids(), std::vector<int>{UBUS_ATTR_OBJID});
  EXPECT_GE(data.get_u32(UBUS_ATTR_OBJID), uint32_t{UBUS_SYSTEM_OBJECT_MAX});
  ASSERT_TRUE(server->read(&status));
  EXPECT_EQ(status.get_u32(UBUS_ATTR_STATUS), 0u);

  // a well formed signature that is not method tables gives an untyped object
  struct Odd {
    const char* path;
    Bytes sig;
  } odd[] = {
      {"odd.int", hex("85 00 00 0c 00 01 61 00 00 00 00 01")},
      {"odd.unnamed", hex("82 00 00 08 00 00 00 00")},
      {"odd.string-arg", hex("82 00 00 14 00 01 6d 00 83 00 00 0b 00 01 61 00 78 79 00 00")},
  };
  // Each of these adds succeeds and yields an id, but the reply has no OBJTYPE and a lookup by
  // path finds nothing, just as for "net.untyped" in LookupPatterns.
  for (const auto& o : odd) {
    SCOPED_TRACE(o.path);
    ASSERT_TRUE(server->send(msg(UBUS_MSG_ADD_OBJECT, 9, 0,
                                 cat({attr_str(UBUS_ATTR_OBJPATH, o.path), attr(UBUS_ATTR_SIGNATURE, o.sig)}))));
    ASSERT_TRUE(server->read(&data));
    EXPECT_EQ(data.ids(), std::vector<int>{UBUS_ATTR_OBJID});
    ASSERT_TRUE(server->read(&status));
    EXPECT_EQ(status_of(*server, msg(UBUS_MSG_LOOKUP, 10, 0, attr_str(UBUS_ATTR_OBJPATH, o.path))),
              UBUS_STATUS_NOT_FOUND);
  }
}

TEST_F(UbusdProto, RemoveObject) {
  auto owner = client();
  auto other = client();
  uint32_t type = 0;
  uint32_t a = add_test_object(*owner, "a", &type);
  uint32_t b = add_object(*owner, 2, cat({attr_str(UBUS_ATTR_OBJPATH, "b"), attr_u32(UBUS_ATTR_OBJTYPE, type)}));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);

  // The refused removals run first and must change nothing, since the steps below still expect
  // both objects. Another client's object gives a denial, an unknown id is not found, and a
  // missing id is an invalid argument.
  EXPECT_EQ(status_of(*other, msg(UBUS_MSG_REMOVE_OBJECT, 3, 0, attr_u32(UBUS_ATTR_OBJID, a))),
            UBUS_STATUS_PERMISSION_DENIED);
  EXPECT_EQ(status_of(*owner, msg(UBUS_MSG_REMOVE_OBJECT, 4, 0, attr_u32(UBUS_ATTR_OBJID, 0x4321))),
            UBUS_STATUS_NOT_FOUND);
  EXPECT_EQ(status_of(*owner, msg(UBUS_MSG_REMOVE_OBJECT, 5, 0, {})), UBUS_STATUS_INVALID_ARGUMENT);

  // the type lives on while "b" uses it, and goes with the last object
  struct Step {
    uint32_t id;
    // The attribute ids expected in the reply. Removing "a" reports the object alone as "b" still
    // uses the type. Removing "b" reports the type id too, which tells the owner that the type is
    // gone.
    std::vector<int> ids;
  } steps[] = {{a, {UBUS_ATTR_OBJID}}, {b, {UBUS_ATTR_OBJID, UBUS_ATTR_OBJTYPE}}};
  for (const auto& st : steps) {
    ASSERT_TRUE(owner->send(msg(UBUS_MSG_REMOVE_OBJECT, 6, 0, attr_u32(UBUS_ATTR_OBJID, st.id))));
    Message data, status;
    ASSERT_TRUE(owner->read(&data));
    EXPECT_EQ(data.type, UBUS_MSG_DATA);
    EXPECT_EQ(data.ids(), st.ids);
    EXPECT_EQ(data.get_u32(UBUS_ATTR_OBJID), st.id);
    if (st.ids.size() > 1) {
      EXPECT_EQ(data.get_u32(UBUS_ATTR_OBJTYPE), type);
    }
    ASSERT_TRUE(owner->read(&status));
    EXPECT_EQ(status.get_u32(UBUS_ATTR_STATUS), 0u);
  }
  // the bus is empty again: a listing of every object sends no data and
  // succeeds, as upstream's daemon answers it (ubus wait_for relies on that)
  ASSERT_TRUE(other->send(msg(UBUS_MSG_LOOKUP, 7, 0, {})));
  Message listing;
  ASSERT_TRUE(other->read(&listing));
  EXPECT_EQ(listing.type, UBUS_MSG_STATUS);
  EXPECT_EQ(listing.get_u32(UBUS_ATTR_STATUS), 0u);
  // the freed type id is unknown now: the new object stays untyped
  add_object(*owner, 8, cat({attr_str(UBUS_ATTR_OBJPATH, "c"), attr_u32(UBUS_ATTR_OBJTYPE, type)}));
  EXPECT_EQ(status_of(*other, msg(UBUS_MSG_LOOKUP, 9, 0, attr_str(UBUS_ATTR_OBJPATH, "c"))),
            UBUS_STATUS_NOT_FOUND);
}

TEST_F(UbusdProto, InvokeIsRoutedAndRepliesForwardedAsCaptured) {
  auto server = client();
  uint32_t obj = add_test_object(*server, "test");
  ASSERT_NE(obj, 0u);
  auto c = client();

  Bytes method = attr_str(UBUS_ATTR_METHOD, "echo");
  Bytes data = attr(UBUS_ATTR_DATA, kEchoArgs);
  Bytes invoke = msg(UBUS_MSG_INVOKE, 3, obj, cat({attr_u32(UBUS_ATTR_OBJID, obj), method, data}));
  // The length field counts 52 bytes: 4 for the body header, 8 for the object id, 12 for "echo" (4
  // + 5, padded to a multiple of 4) and 28 for DATA (4 + 24).
  EXPECT_EQ(to_hex(Bytes(invoke.begin() + 8, invoke.begin() + 12)), "00 00 00 34");
  ASSERT_TRUE(c->send(invoke));

  Message in;
  ASSERT_TRUE(server->read(&in));
  // What the daemon changes on the way: the peer becomes the caller's id in place of the object's,
  // and the caller's user and group names are put in before DATA. The seq stays as the caller
  // chose it, since the answers are matched by it.
  Bytes expect = msg(UBUS_MSG_INVOKE, 3, c->id(),
                     cat({attr_u32(UBUS_ATTR_OBJID, obj), method, attr_str(UBUS_ATTR_USER, user_name()),
                          attr_str(UBUS_ATTR_GROUP, group_name()), data}));
  EXPECT_EQ(to_hex(in.raw), to_hex(expect));
  if (user_name() == "root" && group_name() == "root") {
    // With "root" for both names each adds 12 bytes (4 + 5, padded), so 52 grows to 76, which is
    // 0x4c.
    EXPECT_EQ(to_hex(Bytes(in.raw.begin() + 8, in.raw.begin() + 12)), "00 00 00 4c");
  }

  Bytes reply_body = body(cat({attr_u32(UBUS_ATTR_OBJID, obj), data}));
  // The server addresses its answer to the caller's id, which it got as the peer of the invoke.
  // The daemon swaps that for the object id and passes the body on unchanged, as the comparisons
  // below check.
  ASSERT_TRUE(server->send(cat({header(UBUS_MSG_DATA, 3, c->id()), reply_body})));
  Bytes status_body = body(cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, obj)}));
  // 20 bytes: the body header of 4 and two attributes of 8 each.
  EXPECT_EQ(to_hex(Bytes(status_body.begin(), status_body.begin() + 4)), "00 00 00 14");
  ASSERT_TRUE(server->send(cat({header(UBUS_MSG_STATUS, 3, c->id()), status_body})));

  Message r1, r2;
  ASSERT_TRUE(c->read(&r1));
  EXPECT_EQ(to_hex(r1.raw), to_hex(cat({header(UBUS_MSG_DATA, 3, obj), reply_body})));
  ASSERT_TRUE(c->read(&r2));
  EXPECT_EQ(to_hex(r2.raw), to_hex(cat({header(UBUS_MSG_STATUS, 3, obj), status_body})));
  // nothing of the daemon's own follows a forwarded invoke
  EXPECT_TRUE(c->ping_barrier());
}

TEST_F(UbusdProto, ArgumentsOfEverySizeAreForwardedByteForByte) {
  auto server = client();
  uint32_t obj = add_test_object(*server, "test");
  auto c = client();
  Bytes method = attr_str(UBUS_ATTR_METHOD, "echo");
  // string values of n chars: the DATA payload is 8 + n + 1 bytes, so every
  // padding length shows; sizes around the copy / pass-on switch, past the
  // daemon's read buffer, and near the limit
  uint16_t seq = 50;
  // The payload is n + 9 bytes. 246 to 250 give 255 to 259, which need 1, 0, 3, 2 and 1 bytes of
  // padding. The last size is 1 MiB less 1024 bytes, which leaves room for the headers, the method
  // and the two names.
  for (size_t n : {3, 246, 247, 248, 249, 250, 1000, 70001, 1048576 - 1024}) {
    SCOPED_TRACE(n);
    Bytes value = cat({hex("83 00 00 00 00 01 64 00"), Bytes(n, 'v'), Bytes{0}});
    // Fills in the 24-bit big-endian length after the type byte. It counts the header, the name
    // and the closing zero but no padding: for n = 1000 it is 1009, stored as 00 03 f1.
    value[1] = uint8_t((value.size() >> 16) & 0xff);
    value[2] = uint8_t((value.size() >> 8) & 0xff);
    value[3] = uint8_t(value.size() & 0xff);
    Bytes data = attr(UBUS_ATTR_DATA, value);
    // The server never answers these calls, so they stay open. A new seq for each keeps one from
    // replacing the call before it.
    ++seq;
    ASSERT_TRUE(c->send(msg(UBUS_MSG_INVOKE, seq, obj, cat({attr_u32(UBUS_ATTR_OBJID, obj), method, data}))));
    Message in;
    ASSERT_TRUE(server->read(&in));
    Bytes expect = msg(UBUS_MSG_INVOKE, seq, c->id(),
                       cat({attr_u32(UBUS_ATTR_OBJID, obj), method, attr_str(UBUS_ATTR_USER, user_name()),
                            attr_str(UBUS_ATTR_GROUP, group_name()), data}));
    ASSERT_EQ(in.raw.size(), expect.size());
    EXPECT_TRUE(in.raw == expect);
  }
  EXPECT_TRUE(server->ping_barrier());
}

TEST_F(UbusdProto, InvokeErrors) {
  auto server = client();
  uint32_t obj = add_test_object(*server, "test");
  auto c = client();

  ASSERT_TRUE(c->send(msg(UBUS_MSG_INVOKE, 4, 0x1234,
                          cat({attr_u32(UBUS_ATTR_OBJID, 0x1234), attr_str(UBUS_ATTR_METHOD, "echo"),
                               attr(UBUS_ATTR_DATA, {})}))));
  Message m;
  ASSERT_TRUE(c->read(&m));
  // An error from the daemon itself also carries the caller's seq, 4, and the object id it asked
  // for, 0x1234, as the peer.
  EXPECT_EQ(to_hex(m.raw), "00 01 00 04 00 00 12 34 00 00 00 0c 01 00 00 08 00 00 00 04");

  struct Case {
    const char* name;
    Bytes attrs;
    int status;
  } cases[] = {
      {"no method", cat({attr_u32(UBUS_ATTR_OBJID, obj), attr(UBUS_ATTR_DATA, {})}), UBUS_STATUS_INVALID_ARGUMENT},
      {"no object id", cat({attr_str(UBUS_ATTR_METHOD, "x"), attr(UBUS_ATTR_DATA, {})}), UBUS_STATUS_INVALID_ARGUMENT},
      // as upstream's daemon answers it
      {"unknown event method", cat({attr_u32(UBUS_ATTR_OBJID, 1), attr_str(UBUS_ATTR_METHOD, "x")}),
       UBUS_STATUS_INVALID_COMMAND},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The header names obj as the peer in each case, so "no object id" shows that the daemon goes
    // by the OBJID attribute and does not fall back on the header.
    EXPECT_EQ(status_of(*c, msg(UBUS_MSG_INVOKE, 5, obj, tc.attrs)), tc.status);
  }
  EXPECT_TRUE(server->ping_barrier());  // nothing reached the server
}

TEST_F(UbusdProto, RepliesWithoutAnOpenInvokeAreDropped) {
  auto server = client();
  auto intruder = client();
  uint32_t obj = add_test_object(*server, "test");
  uint32_t foreign = add_test_object(*intruder, "other");
  auto c = client();
  // This one call, seq 9 from c to obj, stays open through all the cases below. None of them may
  // reach the caller or close it.
  ASSERT_TRUE(c->send(msg(UBUS_MSG_INVOKE, 9, obj,
                          cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m")}))));
  Message in;
  ASSERT_TRUE(server->read(&in));

  Bytes ok_status = cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, obj)});
  struct Case {
    const char* name;
    RawClient* from;
    Bytes message;
  } cases[] = {
      {"wrong seq", server.get(), msg(UBUS_MSG_STATUS, 10, c->id(), ok_status)},
      {"not the owner", intruder.get(), msg(UBUS_MSG_STATUS, 9, c->id(), ok_status)},
      {"other object", intruder.get(),
       msg(UBUS_MSG_STATUS, 9, c->id(), cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, foreign)}))},
      {"unknown caller", server.get(), msg(UBUS_MSG_STATUS, 9, 0x7777, ok_status)},
      {"status without STATUS", server.get(), msg(UBUS_MSG_STATUS, 9, c->id(), attr_u32(UBUS_ATTR_OBJID, obj))},
      {"data without DATA", server.get(), msg(UBUS_MSG_DATA, 9, c->id(), attr_u32(UBUS_ATTR_OBJID, obj))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tc.from->send(tc.message));
    // The sender's barrier comes first: once its ping is answered, the daemon has dealt with the
    // message before it. Checked earlier, the caller could look clear just because the message was
    // still on its way.
    ASSERT_TRUE(tc.from->ping_barrier());
    EXPECT_TRUE(c->ping_barrier());
  }
  // the real answer still goes through, once
  ASSERT_TRUE(server->send(msg(UBUS_MSG_STATUS, 9, c->id(), ok_status)));
  // The same status again. The first one closes the call, so this one finds no open invoke and is
  // dropped, as the barriers at the end show.
  ASSERT_TRUE(server->send(msg(UBUS_MSG_STATUS, 9, c->id(), ok_status)));
  Message m;
  ASSERT_TRUE(c->read(&m));
  EXPECT_EQ(m.type, UBUS_MSG_STATUS);
  EXPECT_EQ(m.peer, obj);
  ASSERT_TRUE(server->ping_barrier());
  EXPECT_TRUE(c->ping_barrier());
}

TEST_F(UbusdProto, InvokeReusingAnOpenSeqReplacesIt) {
  auto sa = client();
  auto sb = client();
  uint32_t a = add_test_object(*sa, "a");
  uint32_t b = add_test_object(*sb, "b");
  auto c = client();
  // Both calls use seq 7 from the same caller and differ in the object alone.
  auto invoke = [&](uint32_t obj) {
    return msg(UBUS_MSG_INVOKE, 7, obj, cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m")}));
  };
  auto status = [&](uint32_t obj, uint32_t code) {
    return msg(UBUS_MSG_STATUS, 7, c->id(), cat({attr_u32(UBUS_ATTR_STATUS, code), attr_u32(UBUS_ATTR_OBJID, obj)}));
  };
  Message in;
  ASSERT_TRUE(c->send(invoke(a)));
  ASSERT_TRUE(sa->read(&in));
  ASSERT_TRUE(c->send(invoke(b)));
  ASSERT_TRUE(sb->read(&in));
  // the first call with seq 7 was given up by its caller: a's answer is dropped
  ASSERT_TRUE(sa->send(status(a, 1)));
  // Makes sure that a's answer was handled before b's is sent. The codes differ, 1 and 2, so the
  // caller can tell which of them came through.
  ASSERT_TRUE(sa->ping_barrier());
  ASSERT_TRUE(sb->send(status(b, 2)));
  Message m;
  ASSERT_TRUE(c->read(&m));
  EXPECT_EQ(m.peer, b);
  EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), 2u);
  EXPECT_TRUE(c->ping_barrier());
}

TEST_F(UbusdProto, UnansweredInvokesStayBoundedWithoutRefusingNewCalls) {
  // The daemon keeps 4096 open invokes per caller (UBUSD_CLIENT_MAX_PENDING);
  // the oldest past it is forgotten and its caller told at once.
  const int kKept = 4096, kOver = 10;
  auto hung = client();
  auto healthy = client();
  uint32_t h = add_test_object(*hung, "hung");
  uint32_t ok = add_test_object(*healthy, "ok");
  auto c = client();
  auto invoke = [](uint16_t seq, uint32_t obj) {
    return msg(UBUS_MSG_INVOKE, seq, obj, cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "m")}));
  };
  // Reads the next message to the caller and expects the daemon's notice for the call with this
  // seq. The notice has the object id as peer, like an answer from the object, but the status is
  // NO_MEMORY.
  auto expect_forgotten = [&](int seq) {
    Message m;
    ASSERT_TRUE(c->read(&m));
    EXPECT_EQ(m.type, UBUS_MSG_STATUS);
    EXPECT_EQ(m.seq, seq);
    EXPECT_EQ(m.peer, h);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t(UBUS_STATUS_NO_MEMORY));
  };
  Bytes batch;
  // Seqs 1 to 4106, built as one batch and sent without waiting for answers.
  for (int i = 1; i <= kKept + kOver; i++) {
    Bytes one = invoke(uint16_t(i), h);
    batch.insert(batch.end(), one.begin(), one.end());
  }
  ASSERT_TRUE(c->send(batch));
  // The server gets all 4106 calls, the forgotten ones too: what the daemon drops is its record of
  // the open call, not the call itself.
  for (int i = 1; i <= kKept + kOver; i++) {
    Message in;
    ASSERT_TRUE(hung->read(&in));
    ASSERT_EQ(in.seq, i);
  }
  // Call 4097 pushes out seq 1, and so on up to call 4106, which pushes out seq 10. The notices
  // therefore come oldest first.
  for (int seq = 1; seq <= kOver; seq++) expect_forgotten(seq);
  // a call to a healthy object is served, not refused; it pushes out one more
  ASSERT_TRUE(c->send(invoke(9000, ok)));
  expect_forgotten(kOver + 1);
  Message in;
  ASSERT_TRUE(healthy->read(&in));
  ASSERT_TRUE(healthy->send(msg(UBUS_MSG_STATUS, 9000, c->id(),
                                cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, ok)}))));
  Message m;
  ASSERT_TRUE(c->read(&m));
  EXPECT_EQ(m.seq, 9000);
  EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), 0u);
  // late answers to the forgotten are dropped, the rest are still open
  auto answer = [&](int seq) {
    return msg(UBUS_MSG_STATUS, uint16_t(seq), c->id(), cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, h)}));
  };
  // 1, 10 and 11 were forgotten, while 12 and 4106, the oldest and the newest left of the batch,
  // are open. Five answers go out and two arrive.
  for (int seq : {1, kOver, kOver + 1, kOver + 2, kKept + kOver}) ASSERT_TRUE(hung->send(answer(seq)));
  for (int seq : {kOver + 2, kKept + kOver}) {
    ASSERT_TRUE(c->read(&m));
    EXPECT_EQ(m.seq, seq);
    EXPECT_EQ(m.peer, h);
    EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), 0u);
  }
  EXPECT_TRUE(c->ping_barrier());
}

TEST_F(UbusdProto, PendingInvokesFailAtOnceWhenTheServerGoes) {
  struct Case {
    const char* name;
    bool disconnect;  // else the object is removed
  } cases[] = {{"server disconnects", true}, {"object removed", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto server = client();
    uint32_t obj = add_test_object(*server, std::string("svc.") + tc.name);
    ASSERT_NE(obj, 0u);
    auto c = client();
    // Two calls are delivered, then 21 is answered and 22 is left open, so exactly one of them
    // should fail below.
    for (uint16_t seq : {21, 22}) {
      ASSERT_TRUE(c->send(msg(UBUS_MSG_INVOKE, seq, obj,
                              cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "slow")}))));
      Message in;
      ASSERT_TRUE(server->read(&in));
      ASSERT_EQ(in.seq, seq);
    }
    // one answered invoke is not pending any more
    ASSERT_TRUE(server->send(msg(UBUS_MSG_STATUS, 21, c->id(),
                                 cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, obj)}))));
    Message m;
    ASSERT_TRUE(c->read(&m));
    EXPECT_EQ(m.seq, 21);

    if (tc.disconnect) {
      server->close();
    } else {
      // Here the server stays connected and gives up just the object. The caller must see the same
      // result as after a disconnect.
      EXPECT_EQ(status_of(*server, msg(UBUS_MSG_REMOVE_OBJECT, 30, 0, attr_u32(UBUS_ATTR_OBJID, obj))), 0);
    }
    ASSERT_TRUE(c->read(&m));
    // The daemon writes this status itself: seq and peer are those of the open call, and the body
    // holds the status with no OBJID. The barrier after it shows that the answered call 21 is not
    // reported again.
    EXPECT_EQ(to_hex(m.raw), to_hex(msg(UBUS_MSG_STATUS, 22, obj,
                                        attr_u32(UBUS_ATTR_STATUS, UBUS_STATUS_CONNECTION_FAILED))));
    EXPECT_TRUE(c->ping_barrier());
    EXPECT_EQ(status_of(*c, msg(UBUS_MSG_INVOKE, 23, obj,
                                cat({attr_u32(UBUS_ATTR_OBJID, obj), attr_str(UBUS_ATTR_METHOD, "slow")}))),
              UBUS_STATUS_NOT_FOUND);
  }
}

// blobmsg {"v": tag}
Bytes value(uint32_t tag) { return cat({hex("85 00 00 0c 00 01 76 00"), be32(tag)}); }

TEST_F(UbusdProto, TwoClientsAndTwoServersAtOnce) {
  auto s1 = client();
  auto s2 = client();
  uint32_t o1 = add_test_object(*s1, "one");
  uint32_t o2 = add_test_object(*s2, "two");
  auto c1 = client();
  auto c2 = client();
  RawClient* callers[] = {c1.get(), c2.get()};
  RawClient* servers[] = {s1.get(), s2.get()};
  uint32_t objs[] = {o1, o2};

  // every caller invokes every object, both callers with the same seqs
  // (one seq per object: a reused seq would replace the open invoke)
  for (auto* c : callers)
    for (int s = 0; s < 2; s++)
      ASSERT_TRUE(c->send(msg(UBUS_MSG_INVOKE, uint16_t(40 + s), objs[s],
                              cat({attr_u32(UBUS_ATTR_OBJID, objs[s]), attr_str(UBUS_ATTR_METHOD, "who")}))));
  // each server answers in reverse order with a value naming the pair
  for (int s = 0; s < 2; s++) {
    // The two callers use separate sockets, so their calls may arrive in either order. The
    // callers' ids are taken from the messages for that reason.
    std::vector<uint32_t> peers;
    for (int i = 0; i < 2; i++) {
      Message in;
      ASSERT_TRUE(servers[s]->read(&in));
      peers.push_back(in.peer);
    }
    for (int i = 1; i >= 0; i--) {
      // The tag combines the caller's id with the object's. Each caller works it out again from
      // its own id below, so an answer sent to the wrong caller, or under the wrong object, does
      // not match.
      uint32_t tag = peers[i] ^ objs[s];
      ASSERT_TRUE(servers[s]->send(msg(UBUS_MSG_DATA, uint16_t(40 + s), peers[i],
                                       cat({attr_u32(UBUS_ATTR_OBJID, objs[s]), attr(UBUS_ATTR_DATA, value(tag))}))));
      ASSERT_TRUE(servers[s]->send(msg(UBUS_MSG_STATUS, uint16_t(40 + s), peers[i],
                                       cat({attr_u32(UBUS_ATTR_STATUS, s + 1), attr_u32(UBUS_ATTR_OBJID, objs[s])}))));
    }
  }
  for (auto* c : callers) {
    int statuses = 0;
    // Four messages per caller: a DATA and a STATUS from each server. The order between the
    // servers is not fixed, so each message is sorted by its peer.
    for (int i = 0; i < 4; i++) {
      Message m;
      ASSERT_TRUE(c->read(&m));
      int s = m.peer == o1 ? 0 : 1;
      // Any peer other than o1 was taken as the second server above. This check catches one that
      // is neither.
      ASSERT_EQ(m.peer, objs[s]);
      ASSERT_EQ(m.seq, 40 + s);
      if (m.type == UBUS_MSG_DATA) {
        EXPECT_EQ(m.get(UBUS_ATTR_DATA), value(c->id() ^ objs[s]));
      } else {
        EXPECT_EQ(m.get_u32(UBUS_ATTR_STATUS), uint32_t(s + 1));
        statuses++;
      }
    }
    // Two of the four being statuses means that the other two were the DATA answers.
    EXPECT_EQ(statuses, 2);
    EXPECT_TRUE(c->ping_barrier());
  }
}

TEST_F(UbusdProto, PingEchoesAndUnknownTypesGetInvalidCommand) {
  auto c = client();
  Bytes payload = cat({attr_str(UBUS_ATTR_OBJPATH, "x"), attr_u32(UBUS_ATTR_OBJID, 7)});
  ASSERT_TRUE(c->send(msg(UBUS_MSG_PING, 2, 0x55, payload)));
  Message m;
  ASSERT_TRUE(c->read(&m));
  // A ping comes back as DATA with the same seq, peer and payload, followed by a success status.
  // Reading up to that status is what makes a ping usable as a barrier.
  EXPECT_EQ(to_hex(m.raw), to_hex(msg(UBUS_MSG_DATA, 2, 0x55, payload)));
  ASSERT_TRUE(c->read(&m));
  EXPECT_EQ(to_hex(m.raw), to_hex(msg(UBUS_MSG_STATUS, 2, 0x55, attr_u32(UBUS_ATTR_STATUS, 0))));

  // Two types that have a name but are not accepted from a client, then the end marker of the list
  // and a number well past it. The connection has to survive each, as the loop goes on using it.
  for (uint8_t type : {uint8_t{UBUS_MSG_HELLO}, uint8_t{UBUS_MSG_MONITOR},
                       uint8_t{__UBUS_MSG_LAST}, uint8_t{200}}) {
    SCOPED_TRACE(int{type});
    ASSERT_TRUE(c->send(msg(type, 3, 9, {})));
    ASSERT_TRUE(c->read(&m));
    EXPECT_EQ(to_hex(m.raw), to_hex(msg(UBUS_MSG_STATUS, 3, 9, attr_u32(UBUS_ATTR_STATUS, 1))));
  }
}

// blobmsg {"object": id, "pattern": p}
Bytes register_args(uint32_t obj, const std::string& pattern) {
  Bytes p(pattern.begin(), pattern.end());
  // The string needs its closing zero first and is then filled up with zeros to a multiple of 4.
  p.push_back(0);
  while ((p.size()) % 4) p.push_back(0);
  // The type sits in the top byte and the length below it: header 4, name block 12, the pattern
  // and its zero. "ubus.object.*" has 13 characters, so the length is 30, while p itself is padded
  // from 14 to 16 bytes.
  Bytes str_hdr = be32(0x83000000u | static_cast<uint32_t>(4 + 12 + pattern.size() + 1));
  return cat({hex("85 00 00 14 00 06 6f 62 6a 65 63 74 00 00 00 00"), be32(obj), str_hdr,
              hex("00 07 70 61 74 74 65 72 6e 00 00 00"), p});
}

TEST_F(UbusdProto, EventsReachMatchingListenersOnly) {
  auto listener = client();
  // An object without a path is enough to receive events, since they are delivered by object id.
  uint32_t lobj = add_object(*listener, 1, {});
  ASSERT_NE(lobj, 0u);
  // Registering is a call to object 1 of the daemon. It has to be answered before the server adds
  // its object, or the event could be sent before anyone listens.
  EXPECT_EQ(status_of(*listener, msg(UBUS_MSG_INVOKE, 2, 1,
                                     cat({attr_u32(UBUS_ATTR_OBJID, 1), attr_str(UBUS_ATTR_METHOD, "register"),
                                          attr(UBUS_ATTR_DATA, register_args(lobj, "ubus.object.*"))}))),
            0);
  auto server = client();
  uint32_t obj = add_test_object(*server, "announced");

  Message ev;
  ASSERT_TRUE(listener->read(&ev));
  EXPECT_EQ(ev.type, UBUS_MSG_INVOKE);
  // The event arrives as an invoke of the listener's object with the event name as its method.
  // Peer 0 marks that it comes from no client.
  EXPECT_EQ(ev.peer, 0u);
  EXPECT_EQ(ev.get_u32(UBUS_ATTR_OBJID), lobj);
  Bytes name = ev.get(UBUS_ATTR_METHOD);
  EXPECT_EQ(std::string(name.begin(), name.end()), std::string("ubus.object.add") + '\0');
  // The event data names the new object by id and path, in that order.
  EXPECT_EQ(to_hex(ev.get(UBUS_ATTR_DATA)),
            to_hex(cat({hex("85 00 00 10 00 02 69 64 00 00 00 00"), be32(obj),
                        hex("83 00 00 16 00 04 70 61 74 68 00 00 61 6e 6e 6f 75 6e 63 65 64 00 00 00")})));

  // "send" of a name in the reserved namespace is refused
  Bytes send_args = hex("83 00 00 13 00 02 69 64 00 00 00 00 75 62 75 73 2e 78 00 00");
  EXPECT_EQ(status_of(*server, msg(UBUS_MSG_INVOKE, 3, 1,
                                   cat({attr_u32(UBUS_ATTR_OBJID, 1), attr_str(UBUS_ATTR_METHOD, "send"),
                                        attr(UBUS_ATTR_DATA, send_args)}))),
            UBUS_STATUS_PERMISSION_DENIED);
  // Besides the refused send, this shows that adding the object caused one event and no second
  // one.
  EXPECT_TRUE(listener->ping_barrier());
}

}  // namespace
}  // namespace test
}  // namespace vyn
