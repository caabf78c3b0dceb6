// Bus daemon over raw sockets: subscriptions, their ACTIVE notices and
// clean-up, notifications with and without replies, and the monitor's
// copies of the traffic, compared with captured frames.
#include <gtest/gtest.h>

#include <memory>

#include "ubusd_test_base.h"
extern "C" {
#include "ubusmsg.h"
}

namespace vyn {
namespace test {
namespace {

// {"k":"v"} without the root header, as in the captures.
const Bytes kKV = hex("83 00 00 0a 00 01 6b 00 76 00 00 00");
// A signature with one method, "hello", and no arguments: the length 12 is used up by the header,
// the name's length, its five letters and the NUL.
const Bytes kMethod = hex("82 00 00 0c 00 05 68 65 6c 6c 6f 00");

// The attribute's length counts the single value byte but not the padding, so it is 5 although the
// attribute takes up eight bytes.
Bytes int8_attr(int id, uint8_t v) { return attr(id, Bytes{v}); }
// OBJID is the subscribing object and TARGET the one it watches. The same pair serves for
// SUBSCRIBE, for UNSUBSCRIBE requests and for the UNSUBSCRIBE notices the daemon sends.
Bytes sub_attrs(uint32_t sub, uint32_t target) {
  return cat({attr_u32(UBUS_ATTR_OBJID, sub), attr_u32(UBUS_ATTR_TARGET, target)});
}
// Here OBJID is the watched object, since the notice goes to its owner. v is 1 when the first
// subscriber arrives and 0 when the last one is gone.
Bytes active_body(uint32_t target, uint8_t v) {
  return body(cat({attr_u32(UBUS_ATTR_OBJID, target), int8_attr(UBUS_ATTR_ACTIVE, v)}));
}
// Payload of SUBSCRIBERS: one int32 attribute with id 0 for each object. The order is part of the
// comparison, and an empty list gives no bytes at all.
Bytes id_list(std::initializer_list<uint32_t> ids) {
  Bytes out;
  for (uint32_t id : ids) out = cat({out, attr_u32(0, id)});
  return out;
}

class UbusdSub : public UbusdTest {
 protected:
  uint32_t publish(RawClient& c, const std::string& path) {
    // The signature gives the object a type, the path a name to be found by.
    uint32_t id = add_object(c, 1, cat({attr_str(UBUS_ATTR_OBJPATH, path), attr(UBUS_ATTR_SIGNATURE, kMethod)}));
    // EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_NE(id, 0u);
    return id;
  }
  uint32_t anonymous(RawClient& c) {
    // No attributes at all: neither path nor signature is needed for an object that just
    // subscribes.
    uint32_t id = add_object(c, 1, {});
    EXPECT_NE(id, 0u);
    return id;
  }
  // Next message of c, expected to be exactly `expect` (header + body).
  void expect_next(RawClient& c, const Bytes& expect) {
    Message m;
    // A fatal failure leaves this helper but not the test that called it, so the test goes on with
    // its next step.
    ASSERT_TRUE(c.read(&m));
    // Comparing hex strings makes a mismatch print as readable bytes. The comparison covers header
    // and body, so seq, peer, attribute order and padding all count.
    EXPECT_EQ(to_hex(m.raw), to_hex(expect));
  }
  int subscribe(RawClient& w, uint16_t seq, uint32_t sub, uint32_t target) {
    return status_of(w, msg(UBUS_MSG_SUBSCRIBE, seq, 0, sub_attrs(sub, target)));
  }
};

// Follows one target through its whole life with two subscribers. The steps build on each other:
// the owner's notice counter, the list order and the open deliveries all depend on what was sent
// before.
TEST_F(UbusdSub, SubscribeNotifyUnsubscribeAsCaptured) {
  auto s = client(), w = client(), w2 = client();
  uint32_t t = publish(*s, "test");
  uint32_t sub = anonymous(*w), sub2 = anonymous(*w2);

  // first subscriber: ACTIVE 1 to the owner (its counter's first value),
  // written before the subscriber's STATUS
  ASSERT_TRUE(w->send(msg(UBUS_MSG_SUBSCRIBE, 3, 0, sub_attrs(sub, t))));
  expect_next(*s, cat({hex("00 0a 00 01 00 00 00 00"), active_body(t, 1)}));
  // Checks the helper itself against literal bytes. The length word and the OBJID attribute are 12
  // bytes, at three characters each 36, so the text from there on is the ACTIVE attribute: id 9,
  // length 5, value 1 and three bytes of padding.
  EXPECT_EQ(to_hex(active_body(t, 1)).substr(36), "09 00 00 05 01 00 00 00");
  expect_next(*w, hex("00 01 00 03 00 00 00 00 00 00 00 0c 01 00 00 08 00 00 00 00"));
  // a second subscriber changes nothing for the owner
  EXPECT_EQ(subscribe(*w2, 4, sub2, t), 0);
  // The barrier would trip over a second ACTIVE queued for the owner.
  EXPECT_TRUE(s->ping_barrier());

  // NOTIFY wanting replies: the list (newest first) comes before any delivery
  Bytes notify_attrs = cat({attr_u32(UBUS_ATTR_OBJID, t), attr_str(UBUS_ATTR_METHOD, "ev1"), attr(UBUS_ATTR_DATA, kKV)});
  ASSERT_TRUE(s->send(msg(UBUS_MSG_NOTIFY, 2, t, notify_attrs)));
  expect_next(*s, msg(UBUS_MSG_STATUS, 2, t,
                      cat({attr_u32(UBUS_ATTR_OBJID, t), attr(UBUS_ATTR_SUBSCRIBERS, id_list({sub2, sub})),
                           attr_u32(UBUS_ATTR_STATUS, 0)})));
  // Expected body of a delivery. The notifier sends neither user nor group; the daemon adds them
  // between METHOD and DATA. OBJID becomes the subscriber's own object in place of the target,
  // while DATA passes through as it was.
  auto delivery = [&](uint32_t to, bool no_reply) {
    return body(cat({no_reply ? int8_attr(UBUS_ATTR_NO_REPLY, 1) : Bytes{}, attr_u32(UBUS_ATTR_OBJID, to),
                     attr_str(UBUS_ATTR_METHOD, no_reply ? "nr" : "ev1"), attr_str(UBUS_ATTR_USER, user_name()),
                     attr_str(UBUS_ATTR_GROUP, group_name()), attr(UBUS_ATTR_DATA, kKV)}));
  };
  // The delivery keeps the notifier's seq and names its client id as peer, which is where the
  // subscriber then addresses its answer.
  expect_next(*w, cat({header(UBUS_MSG_INVOKE, 2, s->id()), delivery(sub, false)}));
  expect_next(*w2, cat({header(UBUS_MSG_INVOKE, 2, s->id()), delivery(sub2, false)}));

  // replies reach the notifier with peer = the subscriber object
  Bytes data_body = body(cat({attr_u32(UBUS_ATTR_OBJID, sub), attr(UBUS_ATTR_DATA, kKV)}));
  Bytes status_body = body(cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, sub)}));
  // A status other than 0, to show that the subscriber's own result is handed on as it is.
  Bytes status2_body = body(cat({attr_u32(UBUS_ATTR_STATUS, 4), attr_u32(UBUS_ATTR_OBJID, sub2)}));
  ASSERT_TRUE(w->send(cat({header(UBUS_MSG_DATA, 2, s->id()), data_body})));
  ASSERT_TRUE(w->send(cat({header(UBUS_MSG_STATUS, 2, s->id()), status_body})));
  ASSERT_TRUE(w2->send(cat({header(UBUS_MSG_STATUS, 2, s->id()), status2_body})));
  // The bodies arrive unchanged and only the peer in the header is replaced: the subscriber sent
  // it as the notifier's client id, the notifier sees the object that answered.
  expect_next(*s, cat({header(UBUS_MSG_DATA, 2, sub), data_body}));
  expect_next(*s, cat({header(UBUS_MSG_STATUS, 2, sub), status_body}));
  expect_next(*s, cat({header(UBUS_MSG_STATUS, 2, sub2), status2_body}));
  // a second answer to the same delivery is not forwarded
  ASSERT_TRUE(w->send(cat({header(UBUS_MSG_STATUS, 2, s->id()), status_body})));
  // The order matters: this barrier makes sure the daemon has handled the repeated answer before
  // the next one checks that the notifier got nothing.
  EXPECT_TRUE(w->ping_barrier());
  EXPECT_TRUE(s->ping_barrier());

  // without replies: nothing to the notifier, NO_REPLY first in deliveries
  ASSERT_TRUE(s->send(msg(UBUS_MSG_NOTIFY, 4, t,
                          cat({attr_u32(UBUS_ATTR_OBJID, t), attr_str(UBUS_ATTR_METHOD, "nr"), attr(UBUS_ATTR_DATA, kKV),
                               int8_attr(UBUS_ATTR_NO_REPLY, 1)}))));
  expect_next(*w, cat({header(UBUS_MSG_INVOKE, 4, s->id()), delivery(sub, true)}));
  expect_next(*w2, cat({header(UBUS_MSG_INVOKE, 4, s->id()), delivery(sub2, true)}));
  EXPECT_TRUE(s->ping_barrier());

  // the last subscriber leaving sends ACTIVE 0 with the next counter value
  ASSERT_TRUE(w->send(msg(UBUS_MSG_UNSUBSCRIBE, 5, 7, sub_attrs(sub, t))));
  // The STATUS echoes seq 5 and peer 7 from the request.
  expect_next(*w, hex("00 01 00 05 00 00 00 07 00 00 00 0c 01 00 00 08 00 00 00 00"));
  // One subscriber remains, so the owner must not hear of this departure.
  EXPECT_TRUE(s->ping_barrier());
  EXPECT_EQ(status_of(*w2, msg(UBUS_MSG_UNSUBSCRIBE, 6, 0, sub_attrs(sub2, t))), 0);
  expect_next(*s, cat({hex("00 0a 00 02 00 00 00 00"), active_body(t, 0)}));
  // The subscription is gone after the first UNSUBSCRIBE, and repeating it is an error, not a
  // silent success.
  EXPECT_EQ(status_of(*w2, msg(UBUS_MSG_UNSUBSCRIBE, 7, 0, sub_attrs(sub2, t))), UBUS_STATUS_NOT_FOUND);

  // with nobody subscribed the list is empty: 0b 00 00 04
  ASSERT_TRUE(s->send(msg(UBUS_MSG_NOTIFY, 8, t, notify_attrs)));
  expect_next(*s, msg(UBUS_MSG_STATUS, 8, t,
                      cat({attr_u32(UBUS_ATTR_OBJID, t), hex("0b 00 00 04"), attr_u32(UBUS_ATTR_STATUS, 0)})));
}

TEST_F(UbusdSub, SubscribeUnsubscribeAndNotifyErrors) {
  auto s = client(), w = client(), other = client();
  uint32_t t = publish(*s, "test");
  // Belongs to the same client as t but has no path; it is the target of the one case below that
  // succeeds.
  uint32_t anon_t = anonymous(*s);
  uint32_t sub = anonymous(*w), own = publish(*w, "own");
  // Owned by a third client, so it is foreign both to w, which subscribes, and to s, which
  // notifies.
  uint32_t foreign = anonymous(*other);

  // The cases run in order on one connection and share its state. The one that succeeds subscribes
  // to anon_t and not to t, so the last case still finds no subscription to t.
  struct Case {
    const char* name;
    uint8_t type;
    Bytes attrs;
    int status;
  } cases[] = {
      {"subscribe: no target", UBUS_MSG_SUBSCRIBE, attr_u32(UBUS_ATTR_OBJID, sub), UBUS_STATUS_INVALID_ARGUMENT},
      {"subscribe: no objid", UBUS_MSG_SUBSCRIBE, attr_u32(UBUS_ATTR_TARGET, t), UBUS_STATUS_INVALID_ARGUMENT},
      {"subscribe: unknown objid", UBUS_MSG_SUBSCRIBE, sub_attrs(0x4321, t), UBUS_STATUS_NOT_FOUND},
      {"subscribe: another client's object", UBUS_MSG_SUBSCRIBE, sub_attrs(foreign, t), UBUS_STATUS_INVALID_ARGUMENT},
      {"subscribe: system object as subscriber", UBUS_MSG_SUBSCRIBE, sub_attrs(1, t), UBUS_STATUS_INVALID_ARGUMENT},
      {"subscribe: unknown target", UBUS_MSG_SUBSCRIBE, sub_attrs(sub, 0x4321), UBUS_STATUS_NOT_FOUND},
      {"subscribe: system target", UBUS_MSG_SUBSCRIBE, sub_attrs(sub, 2), UBUS_STATUS_NOT_FOUND},
      {"subscribe: own object", UBUS_MSG_SUBSCRIBE, sub_attrs(sub, own), UBUS_STATUS_INVALID_ARGUMENT},
      {"subscribe: anonymous target, same account", UBUS_MSG_SUBSCRIBE, sub_attrs(sub, anon_t), UBUS_STATUS_OK},
      {"unsubscribe: no target", UBUS_MSG_UNSUBSCRIBE, attr_u32(UBUS_ATTR_OBJID, sub), UBUS_STATUS_INVALID_ARGUMENT},
      {"unsubscribe: unknown objid", UBUS_MSG_UNSUBSCRIBE, sub_attrs(0x4321, t), UBUS_STATUS_NOT_FOUND},
      {"unsubscribe: another client's object", UBUS_MSG_UNSUBSCRIBE, sub_attrs(foreign, t),
       UBUS_STATUS_INVALID_ARGUMENT},
      {"unsubscribe: not subscribed", UBUS_MSG_UNSUBSCRIBE, sub_attrs(sub, t), UBUS_STATUS_NOT_FOUND},
  };
  uint16_t seq = 10;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(status_of(*w, msg(tc.type, ++seq, 0, tc.attrs)), tc.status);
  }
  // This is the first message the owner has to read, so none of the refused requests before the
  // successful one caused a notice. The seq is 1, as this is the first notice for anon_t.
  expect_next(*s, cat({hex("00 0a 00 01 00 00 00 00"), active_body(anon_t, 1)}));

  // NOTIFY refusals carry only STATUS, peer echoed, also with NO_REPLY
  struct NotifyCase {
    const char* name;
    uint32_t objid;
    bool method, no_reply;
    uint32_t status;
  } notify_cases[] = {
      {"no method", t, false, false, UBUS_STATUS_INVALID_ARGUMENT},
      {"unknown object", 0x4321, true, true, UBUS_STATUS_NOT_FOUND},
      {"not the owner", foreign, true, false, UBUS_STATUS_PERMISSION_DENIED},
      {"system object", 1, true, true, UBUS_STATUS_PERMISSION_DENIED},
  };
  for (const auto& tc : notify_cases) {
    SCOPED_TRACE(tc.name);
    // An empty Bytes adds nothing to the message, so the attribute is missing rather than present
    // and empty.
    Bytes attrs = cat({attr_u32(UBUS_ATTR_OBJID, tc.objid), tc.method ? attr_str(UBUS_ATTR_METHOD, "x") : Bytes{},
                       tc.no_reply ? int8_attr(UBUS_ATTR_NO_REPLY, 1) : Bytes{}});
    ASSERT_TRUE(s->send(msg(UBUS_MSG_NOTIFY, 8, 0x65b1ef65, attrs)));
    expect_next(*s, msg(UBUS_MSG_STATUS, 8, 0x65b1ef65, attr_u32(UBUS_ATTR_STATUS, tc.status)));
  }
  EXPECT_TRUE(w->ping_barrier());  // no delivery went anywhere
}

// The daemon does not merge equal subscriptions. The same pair subscribed twice is listed twice,
// gets two deliveries, may answer both and is told twice when the target goes.
TEST_F(UbusdSub, DuplicatesCountTwiceUntilTheTargetIsRemoved) {
  auto s = client(), w = client();
  uint32_t t = publish(*s, "test");
  uint32_t sub = anonymous(*w);
  ASSERT_EQ(subscribe(*w, 2, sub, t), 0);
  Message m;
  ASSERT_TRUE(s->read(&m));  // ACTIVE 1
  ASSERT_EQ(subscribe(*w, 3, sub, t), 0);
  // The second subscription succeeds, but the target was already active, so no further notice is
  // sent.
  EXPECT_TRUE(s->ping_barrier());

  ASSERT_TRUE(s->send(msg(UBUS_MSG_NOTIFY, 4, t, cat({attr_u32(UBUS_ATTR_OBJID, t), attr_str(UBUS_ATTR_METHOD, "d")}))));
  ASSERT_TRUE(s->read(&m));
  EXPECT_EQ(m.get(UBUS_ATTR_SUBSCRIBERS), id_list({sub, sub}));
  Bytes status_body = body(cat({attr_u32(UBUS_ATTR_STATUS, 0), attr_u32(UBUS_ATTR_OBJID, sub)}));
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(w->read(&m));
    EXPECT_EQ(m.type, UBUS_MSG_INVOKE);
    EXPECT_FALSE(m.has(UBUS_ATTR_DATA));  // the NOTIFY carried none
    // Both deliveries have the same seq and the same object, so the two answers are byte for byte
    // alike; the daemon has to count them rather than tell them apart.
    ASSERT_TRUE(w->send(cat({header(UBUS_MSG_STATUS, 4, s->id()), status_body})));
  }
  // both answers reach the notifier, one per delivery
  for (int i = 0; i < 2; i++) expect_next(*s, cat({header(UBUS_MSG_STATUS, 4, sub), status_body}));

  // removal: DATA, ACTIVE 0, STATUS to the owner; one UNSUBSCRIBE per
  // subscription to the subscriber, numbered by the subscriber object
  ASSERT_TRUE(s->send(msg(UBUS_MSG_REMOVE_OBJECT, 5, 0, attr_u32(UBUS_ATTR_OBJID, t))));
  ASSERT_TRUE(s->read(&m));
  EXPECT_EQ(m.type, UBUS_MSG_DATA);
  // Seq 2, because ACTIVE 1 was this object's first notice. It arrives between the two parts of
  // the answer to REMOVE_OBJECT, so an owner must be ready for a notice while it waits for its
  // STATUS.
  expect_next(*s, cat({hex("00 0a 00 02 00 00 00 00"), active_body(t, 0)}));
  ASSERT_TRUE(s->read(&m));
  EXPECT_EQ(m.type, UBUS_MSG_STATUS);
  EXPECT_EQ(m.seq, 5);
  expect_next(*w, cat({hex("00 09 00 01 00 00 00 00"), body(sub_attrs(sub, t))}));
  expect_next(*w, cat({hex("00 09 00 02 00 00 00 00"), body(sub_attrs(sub, t))}));
  EXPECT_TRUE(w->ping_barrier());
  // Removing the target took both subscriptions with it, so there is nothing left for the
  // subscriber to undo.
  EXPECT_EQ(status_of(*w, msg(UBUS_MSG_UNSUBSCRIBE, 6, 0, sub_attrs(sub, t))), UBUS_STATUS_NOT_FOUND);
}

// Runs the four ways a subscription can end and checks what the side that stays is told. The
// notice is the same whether the other side removed its object or dropped its connection.
TEST_F(UbusdSub, EitherSideLeaving) {
  struct Case {
    const char* name;
    bool owner_leaves;   // else the subscriber leaves
    bool by_disconnect;  // else by REMOVE_OBJECT
  } cases[] = {
      {"owner removes", true, false},
      {"owner disconnects", true, true},
      {"subscriber removes", false, false},
      {"subscriber disconnects", false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = client(), w = client();
    // First letter of the name plus d or r gives t.or, t.od, t.sr and t.sd, so no round needs the
    // path of an earlier one to be free again.
    uint32_t t = publish(*s, std::string("t.") + tc.name[0] + (tc.by_disconnect ? "d" : "r"));
    uint32_t sub = anonymous(*w);
    ASSERT_EQ(subscribe(*w, 2, sub, t), 0);
    Message m;
    // Takes the ACTIVE 1 out of the owner's queue, which would otherwise be read in place of the
    // later messages.
    ASSERT_TRUE(s->read(&m));
    RawClient& leaving = tc.owner_leaves ? *s : *w;
    RawClient& staying = tc.owner_leaves ? *w : *s;
    if (tc.by_disconnect) {
      leaving.close();
    } else {
      ASSERT_TRUE(leaving.send(msg(UBUS_MSG_REMOVE_OBJECT, 3, 0, attr_u32(UBUS_ATTR_OBJID, tc.owner_leaves ? t : sub))));
      ASSERT_TRUE(leaving.read(&m));
      EXPECT_EQ(m.type, UBUS_MSG_DATA);
      // An owner that removes its own target still gets the ACTIVE 0 for it; a subscriber that
      // removes its object gets just DATA and STATUS.
      if (tc.owner_leaves) {
        expect_next(leaving, cat({hex("00 0a 00 02 00 00 00 00"), active_body(t, 0)}));
      }
      ASSERT_TRUE(leaving.read(&m));
      EXPECT_EQ(m.type, UBUS_MSG_STATUS);
      EXPECT_TRUE(leaving.ping_barrier());
    }
    // The two notices count separately. UNSUBSCRIBE is the first message numbered by the
    // subscriber object, hence 1; ACTIVE 0 is the target's second, hence 2.
    if (tc.owner_leaves) {
      expect_next(staying, cat({hex("00 09 00 01 00 00 00 00"), body(sub_attrs(sub, t))}));
    } else {
      expect_next(staying, cat({hex("00 0a 00 02 00 00 00 00"), active_body(t, 0)}));
    }
    EXPECT_TRUE(staying.ping_barrier());
  }
}

TEST_F(UbusdSub, NotifierIsToldWhenASubscriberCannotAnswer) {
  auto s = client(), w = client();
  uint32_t t = publish(*s, "test");
  uint32_t sub = anonymous(*w);
  ASSERT_EQ(subscribe(*w, 2, sub, t), 0);
  Message m;
  ASSERT_TRUE(s->read(&m));
  ASSERT_TRUE(s->send(msg(UBUS_MSG_NOTIFY, 9, t, cat({attr_u32(UBUS_ATTR_OBJID, t), attr_str(UBUS_ATTR_METHOD, "x")}))));
  ASSERT_TRUE(s->read(&m));
  EXPECT_EQ(m.get(UBUS_ATTR_SUBSCRIBERS), id_list({sub}));
  // The delivery has reached the subscriber and is unanswered when it closes, which is the state
  // this test is about.
  ASSERT_TRUE(w->read(&m));
  w->close();
  // the open delivery ends with CONNECTION_FAILED from the subscriber object
  expect_next(*s, msg(UBUS_MSG_STATUS, 9, sub, attr_u32(UBUS_ATTR_STATUS, UBUS_STATUS_CONNECTION_FAILED)));
  // The failed delivery is reported first, and the notice that the target has lost its last
  // subscriber follows.
  expect_next(*s, cat({hex("00 0a 00 02 00 00 00 00"), active_body(t, 0)}));
}

// The MONITOR copy of one message: header fields, direction, whole body.
Bytes monitor_body(uint32_t client, uint32_t peer, uint16_t seq, uint8_t type, bool send, const Bytes& msg_body) {
  return body(cat({attr_u32(UBUS_MONITOR_CLIENT, client), attr_u32(UBUS_MONITOR_PEER, peer),
                   attr_u32(UBUS_MONITOR_SEQ, seq), attr_u32(UBUS_MONITOR_TYPE, type),
                   int8_attr(UBUS_MONITOR_SEND, send ? 1 : 0),
                   attr(UBUS_MONITOR_DATA, Bytes(msg_body.begin() + 4, msg_body.end()))}));
}

// m registers itself as monitor by invoking "add" on object 3, which the daemon answers itself.
// From then on each copy is numbered from one counter and is written before the message it shows,
// and that holds for the monitor's own traffic too.
TEST_F(UbusdSub, MonitorCopiesEveryMessageBeforeIt) {
  auto m = client();
  Bytes ok = body(attr_u32(UBUS_ATTR_STATUS, 0));
  Bytes add = msg(UBUS_MSG_INVOKE, 1, 3, cat({attr_u32(UBUS_ATTR_OBJID, 3), attr_str(UBUS_ATTR_METHOD, "add"),
                                               attr(UBUS_ATTR_DATA, hex("03 00 00 08 00 00 00 03 04 00 00 08 61 64 64 00"))}));
  // what some tools send: DATA holding plain attributes, which is ignored
  EXPECT_EQ(to_hex(add), "00 05 00 01 00 00 00 03 00 00 00 28 03 00 00 08 00 00 00 03 04 00 00 08 61 64 64 00 "
                         "07 00 00 14 03 00 00 08 00 00 00 03 04 00 00 08 61 64 64 00");
  ASSERT_TRUE(m->send(add));
  // its own STATUS is copied first (not the "add" that registered it)
  expect_next(*m, cat({hex("00 0b 00 01 00 00 00 00"), monitor_body(m->id(), 3, 1, UBUS_MSG_STATUS, true, ok)}));
  expect_next(*m, hex("00 01 00 01 00 00 00 03 00 00 00 0c 01 00 00 08 00 00 00 00"));

  // a new client: its HELLO; then what it sends and what it gets
  RawClient c;
  ASSERT_TRUE(c.connect(bus_.socket_path()));
  // HELLO carries the new client's id as peer, so both fields are the same here. Its seq is 0 and
  // its body holds no attributes, which leaves the copied DATA empty.
  expect_next(*m, cat({hex("00 0b 00 02 00 00 00 00"), monitor_body(c.id(), c.id(), 0, UBUS_MSG_HELLO, true, body({}))}));
  Bytes lookup = attr_str(UBUS_ATTR_OBJPATH, "absent");
  ASSERT_TRUE(c.send(msg(UBUS_MSG_LOOKUP, 5, 0, lookup)));
  expect_next(*m, cat({hex("00 0b 00 03 00 00 00 00"), monitor_body(c.id(), 0, 5, UBUS_MSG_LOOKUP, false, body(lookup))}));
  // The request and its answer are copied separately, with the same client and seq but opposite
  // directions. Status 4 is the NOT_FOUND that the client itself reads next.
  expect_next(*m, cat({hex("00 0b 00 04 00 00 00 00"),
                       monitor_body(c.id(), 0, 5, UBUS_MSG_STATUS, true, body(attr_u32(UBUS_ATTR_STATUS, 4)))}));
  Message r;
  // Being watched changes nothing for the client: it still gets its own answer.
  ASSERT_TRUE(c.read(&r));
  EXPECT_EQ(r.get_u32(UBUS_ATTR_STATUS), uint32_t{UBUS_STATUS_NOT_FOUND});

  // unknown method 3; the remove's own STATUS is not copied any more
  EXPECT_EQ(status_of(*m, msg(UBUS_MSG_INVOKE, 2, 3, cat({attr_u32(UBUS_ATTR_OBJID, 3), attr_str(UBUS_ATTR_METHOD, "x")}))),
            UBUS_STATUS_METHOD_NOT_FOUND);
  ASSERT_TRUE(m->send(msg(UBUS_MSG_INVOKE, 3, 3, cat({attr_u32(UBUS_ATTR_OBJID, 3), attr_str(UBUS_ATTR_METHOD, "remove")}))));
  Message got;
  // Copies made before the remove took effect are still queued ahead of its STATUS, so they are
  // skipped until a message of another type turns up.
  do {
    ASSERT_TRUE(m->read(&got));
  } while (got.type == UBUS_MSG_MONITOR);
  EXPECT_EQ(to_hex(got.raw), "00 01 00 03 00 00 00 03 00 00 00 0c 01 00 00 08 00 00 00 00");
  // This ping is the traffic that would be copied if the monitor were still registered, so it has
  // to come before the check on m.
  EXPECT_TRUE(c.ping_barrier());
  EXPECT_TRUE(m->ping_barrier());  // nothing copied after the remove
  // removing twice is fine; adding again numbers from 1 again
  EXPECT_EQ(status_of(*m, msg(UBUS_MSG_INVOKE, 4, 3, cat({attr_u32(UBUS_ATTR_OBJID, 3), attr_str(UBUS_ATTR_METHOD, "remove")}))), 0);
  ASSERT_TRUE(m->send(add));
  // Seq 1 in the header is the restarted counter; the 1 inside the body is the seq of the "add"
  // request, which is sent here with the same bytes as before.
  expect_next(*m, cat({hex("00 0b 00 01 00 00 00 00"), monitor_body(m->id(), 3, 1, UBUS_MSG_STATUS, true, ok)}));
}

}  // namespace
}  // namespace test
}  // namespace vyn
