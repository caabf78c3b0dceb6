// The daemon comparison: the bundled ubusd and upstream's, each on a private
// socket, get the same sequences of raw frames from the same number of
// connections. After every frame each connection is synchronised with a
// PING, and what it received in between is its transcript of that step,
// with the ids each daemon chose replaced by names in order of appearance.
// At the first step where the transcripts differ, the frame sent must carry
// a tag that an entry of differences.txt covers; the rest of that sequence
// is not compared and both daemons start afresh.
//
//   busdiff --bundled UBUSD --upstream UBUSD --list differences.txt
//           [--cases FILE] [--sequences N] [--seed S]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <thread>

#include "diff_common.h"

using namespace differential;

namespace {

enum {
    MSG_HELLO, MSG_STATUS, MSG_DATA, MSG_PING, MSG_LOOKUP, MSG_INVOKE, MSG_ADD_OBJECT,
    MSG_REMOVE_OBJECT, MSG_SUBSCRIBE, MSG_UNSUBSCRIBE, MSG_NOTIFY, MSG_MONITOR
};
enum {
    A_STATUS = 1, A_OBJPATH, A_OBJID, A_METHOD, A_OBJTYPE, A_SIGNATURE, A_DATA, A_TARGET,
    A_ACTIVE, A_NO_REPLY, A_SUBSCRIBERS, A_USER, A_GROUP
};
const char *kTypeNames[] = {"HELLO", "STATUS", "DATA", "PING", "LOOKUP", "INVOKE", "ADD_OBJECT",
                            "REMOVE_OBJECT", "SUBSCRIBE", "UNSUBSCRIBE", "NOTIFY", "MONITOR"};

const uint16_t kPingSeq = 0xff00;
const int kWaitMs = 3000;

// ---- encoding ----

void put32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

Bytes attr(int id, const Bytes &payload, bool ext = false)
{
    Bytes b;
    put32(b, (ext ? 0x80000000u : 0) | static_cast<uint32_t>(id) << 24 | static_cast<uint32_t>(4 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

Bytes u32(uint32_t v)
{
    Bytes b;
    put32(b, v);
    return b;
}

Bytes str(const std::string &s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A blobmsg attribute: name header, then value.
Bytes bm(int type, const std::string &name, const Bytes &value)
{
    Bytes p;
    p.push_back(static_cast<uint8_t>(name.size() >> 8));
    p.push_back(static_cast<uint8_t>(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    while ((p.size() + 4) % 4)
        p.push_back(0);
    p.insert(p.end(), value.begin(), value.end());
    return attr(type, p, true);
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

Bytes frame(uint8_t type, uint16_t seq, uint32_t peer, const Bytes &attrs, uint8_t version = 0)
{
    Bytes b = {version, type, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    put32(b, peer);
    put32(b, static_cast<uint32_t>(4 + attrs.size()));
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// ---- one daemon and its connections ----

struct Msg {
    uint8_t version = 0, type = 0;
    uint16_t seq = 0;
    uint32_t peer = 0;
    Bytes body;  // the attributes after the body's header word
};

struct Object {
    uint32_t id = 0, type = 0;
};

struct Conn {
    int fd = -1;
    uint32_t id = 0;
    bool dead = false;
    Bytes in;
    Msg lastInvoke, lastNotify;
    std::set<std::pair<uint32_t, uint16_t>> open;  // calls (caller, seq) it got and has not answered
};

class Daemon {
public:
    Daemon(std::string exe, std::string name) : exe_(std::move(exe)), name_(std::move(name))
    {
        char tmpl[] = "/tmp/busdiff-XXXXXX";
        if (!mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            std::exit(2);
        }
        dir_ = tmpl;
        sock_ = dir_ + "/ubus.sock";
        log_ = dir_ + "/stderr.log";
    }
    ~Daemon()
    {
        stop();
        unlink(sock_.c_str());
        unlink(log_.c_str());
        rmdir(dir_.c_str());
    }

    bool start()
    {
        unlink(sock_.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (log >= 0)
                dup2(log, 2);
            execl(exe_.c_str(), exe_.c_str(), "-s", sock_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            int fd = dial();
            if (fd >= 0) {
                close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // True when the daemon was still running (a crash is a finding).
    bool stop()
    {
        closeAll();
        if (pid_ <= 0)
            return true;
        int status = 0;
        bool alive = waitpid(pid_, &status, WNOHANG) == 0;
        if (alive) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        // A sanitizer's report (a leak shows at the exit) is a failure too.
        std::ifstream in(log_);
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bool report = log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos;
        if (!alive || report) {
            std::printf("%s daemon %s (status %d); its standard error:\n%s\n", name_.c_str(),
                        alive ? "reported an error" : "died", status, log.c_str());
        }
        std::ofstream(log_, std::ios::trunc);
        return alive && !report;
    }

    void closeAll()
    {
        for (Conn &c : conns)
            if (c.fd >= 0)
                close(c.fd);
        conns.clear();
        objects.clear();
        types.clear();
        names.clear();
        untyped = sigBad = false;
        freedTypes.clear();
    }

    bool open(int n)
    {
        closeAll();
        for (int i = 0; i < n; i++) {
            Conn c;
            c.fd = dial();
            if (c.fd < 0)
                return false;
            conns.push_back(c);
            Msg hello;
            if (!read(conns.back(), hello) || hello.type != MSG_HELLO)
                return false;
            conns.back().id = hello.peer;
            learn(hello.peer, "C" + std::to_string(i));
        }
        return true;
    }

    bool send(int c, const Bytes &b)
    {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t w = ::send(conns[c].fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            off += static_cast<size_t>(w);
        }
        return true;
    }

    // Reads one whole message; false on EOF, error or time-out.
    bool read(Conn &c, Msg &m)
    {
        for (;;) {
            if (c.in.size() >= 12) {
                size_t blen = get32(&c.in[8]) & 0xffffff;
                if (blen < 4)
                    blen = 4;
                if (c.in.size() >= 8 + blen) {
                    m.version = c.in[0];
                    m.type = c.in[1];
                    m.seq = static_cast<uint16_t>(c.in[2] << 8 | c.in[3]);
                    m.peer = get32(&c.in[4]);
                    m.body.assign(c.in.begin() + 12, c.in.begin() + static_cast<long>(8 + blen));
                    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(8 + blen));
                    return true;
                }
            }
            pollfd p = {c.fd, POLLIN, 0};
            if (poll(&p, 1, kWaitMs) <= 0)
                return false;
            uint8_t tmp[65536];
            ssize_t r = recv(c.fd, tmp, sizeof(tmp), 0);
            if (r <= 0)
                return false;
            c.in.insert(c.in.end(), tmp, tmp + r);
        }
    }

    // What connection c received up to the answer of a PING sent now;
    // marks it dead when the daemon closed it (or did not answer).
    std::vector<Msg> sync(int ci, uint16_t pingSeq)
    {
        std::vector<Msg> got;
        Conn &c = conns[ci];
        if (c.dead)
            return got;
        if (!send(ci, frame(MSG_PING, pingSeq, 0, {}))) {
            drain(c, got);
            c.dead = true;
            return got;
        }
        bool sawData = false;
        for (;;) {
            Msg m;
            if (!read(c, m)) {
                c.dead = true;
                return got;
            }
            if (m.seq == pingSeq && m.type == MSG_DATA && !sawData) {
                sawData = true;
                continue;
            }
            if (m.seq == pingSeq && m.type == MSG_STATUS && sawData)
                return got;
            got.push_back(m);
        }
    }

    void learn(uint32_t id, const std::string &name)
    {
        if (id && !names.count(id))
            names[id] = name;
    }

    std::string idName(uint32_t v) const
    {
        auto it = names.find(v);
        return it == names.end() ? std::to_string(v) : it->second;
    }

    // The message with every known id replaced by its name.
    std::string show(const Msg &m) const
    {
        std::string s = m.type < 12 ? kTypeNames[m.type] : "TYPE" + std::to_string(m.type);
        if (m.version)
            s += " v" + std::to_string(m.version);
        s += " seq=" + std::to_string(m.seq) + " peer=" + idName(m.peer) + " ";
        std::string h = toHex(m.body);
        for (auto &kv : names) {
            char word[9];
            std::snprintf(word, sizeof(word), "%08x", kv.first);
            for (size_t at = h.find(word); at != std::string::npos; at = h.find(word, at))
                if (at % 2 == 0)
                    h.replace(at, 8, "<" + kv.second + ">");
                else
                    at++;
        }
        return s + h;
    }

    std::vector<Conn> conns;
    std::vector<Object> objects;
    std::vector<uint32_t> types;
    std::map<uint32_t, std::string> names;
    std::set<uint32_t> freedTypes;  // types whose last object went (REMOVE_OBJECT's DATA names them)
    bool untyped = false;  // an object was added with a type id no type has
    bool sigBad = false;   // an object was added with a malformed signature
    const std::string &name() const { return name_; }

private:
    int dial()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", sock_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void drain(Conn &c, std::vector<Msg> &got)
    {
        Msg m;
        while (read(c, m))
            got.push_back(m);
    }

    std::string exe_, name_, dir_, sock_, log_;
    pid_t pid_ = -1;
};

// ---- steps ----

// One frame to send: built for each daemon from its own ids, with the tags
// that say which listed differences it may show.
struct Step {
    int conn = 0;
    std::string text;  // the step as written in a case
    std::set<std::string> tags;
    std::function<Bytes(Daemon &)> build;
};

uint16_t g_seq = 1;

Bytes signature(bool bad)
{
    Bytes m1 = bm(2, "m", cat({bm(5, "a", u32(5)), bm(5, "s", u32(3))}));
    Bytes m2 = bm(2, "n", {});
    Bytes badm = attr(2, {0, 9, 'x', 0});  // a method table whose name runs past it
    return attr(A_SIGNATURE, cat({m1, bad ? badm : m2}));
}

Bytes dataTable(int variant)
{
    switch (variant % 3) {
    case 0: return attr(A_DATA, {});
    case 1: return attr(A_DATA, cat({bm(5, "a", u32(7)), bm(3, "s", str("x"))}));
    default: return attr(A_DATA, bm(2, "t", bm(7, "b", {1})));
    }
}

Bytes badData() { return attr(A_DATA, {0x85, 0, 0, 0x0c, 0, 9, 'a', 0, 0, 0, 0, 1}); }

// The payload of a received message's first attribute with this id and
// raw length; empty when it has none.
Bytes payloadOf(const Msg &m, int id, size_t raw)
{
    for (size_t off = 0; off + 4 <= m.body.size();) {
        uint32_t w = get32(&m.body[off]);
        size_t len = w & 0xffffff;
        if (len < 4 || off + len > m.body.size())
            break;
        if ((w >> 24 & 0x7f) == static_cast<uint32_t>(id) && len == raw)
            return Bytes(m.body.begin() + static_cast<long>(off + 4), m.body.begin() + static_cast<long>(off + len));
        off += (len + 3) & ~static_cast<size_t>(3);
    }
    return {};
}

Bytes objidOf(const Msg &m)
{
    Bytes id = payloadOf(m, A_OBJID, 8);
    return id.empty() ? id : attr(A_OBJID, id);
}

uint32_t objId(Daemon &d, int k)
{
    if (k < 0)
        return 0x7fff0001u;  // no such object
    return k < static_cast<int>(d.objects.size()) ? d.objects[static_cast<size_t>(k)].id : 0x7fff0002u;
}

// Parses "conn template args..." into a step. Returns false for an unknown
// template (a case file typo).
bool makeStep(const std::string &text, Step &st, std::string &err)
{
    std::stringstream ss(text);
    std::string c, t;
    ss >> c >> t;
    std::vector<std::string> a;
    for (std::string w; ss >> w;)
        a.push_back(w);
    auto arg = [&](size_t i, const std::string &def) { return i < a.size() ? a[i] : def; };
    auto argi = [&](size_t i, int def) { return i < a.size() && a[i] != "x" ? std::stoi(a[i]) : (i < a.size() ? -1 : def); };
    if (c.size() < 2 || c[0] != 'c') {
        err = "no connection";
        return false;
    }
    st.conn = std::stoi(c.substr(1));
    st.text = text;
    uint16_t seq = g_seq++;
    if (g_seq >= 0x7f00)
        g_seq = 1;
    st.tags = {t};
    if (t == "ping") {
        st.build = [seq](Daemon &) { return frame(MSG_PING, seq, 0, dataTable(1)); };
    } else if (t == "ping-v1") {
        st.tags.insert("version");
        st.build = [seq](Daemon &) { return frame(MSG_PING, seq, 0, {}, 1); };
    } else if (t == "ping-badinner") {
        st.tags.insert("bad-attr");
        st.build = [seq](Daemon &) { return frame(MSG_PING, seq, 0, attr(A_DATA, {0x82, 0, 0, 6, 0, 0})); };
    } else if (t == "lookup") {
        std::string p = arg(0, "");
        st.build = [seq, p](Daemon &) { return frame(MSG_LOOKUP, seq, 0, p.empty() ? Bytes() : attr(A_OBJPATH, str(p))); };
    } else if (t == "lookup-past-end") {
        st.tags.insert("past-end");
        st.build = [seq](Daemon &) {
            Bytes b = frame(MSG_LOOKUP, seq, 0, {});
            b.resize(8);
            Bytes rest = {0, 0, 0, 0x0c, 0x02, 0, 0x04, 0x06, 0x2a, 0, 0, 0};
            b.insert(b.end(), rest.begin(), rest.end());
            return b;
        };
    } else if (t == "add") {
        std::string p = arg(0, "-"), how = arg(1, "sig");
        if (how == "sig-bad")
            st.tags.insert("sig-bad");
        st.build = [seq, p, how](Daemon &d) {
            Bytes at;
            if (p != "-")
                at = attr(A_OBJPATH, str(p));
            if (how == "sig" || how == "sig-bad")
                at = cat({at, signature(how == "sig-bad")});
            else if (how.rfind("type:", 0) == 0) {
                size_t k = static_cast<size_t>(std::stoi(how.substr(5)));
                at = cat({at, attr(A_OBJTYPE, u32(k < d.types.size() ? d.types[k] : 0x7fff0003u))});
            }
            return frame(MSG_ADD_OBJECT, seq, 0, at);
        };
    } else if (t == "remove") {
        int k = argi(0, 0);
        st.build = [seq, k](Daemon &d) { return frame(MSG_REMOVE_OBJECT, seq, 0, attr(A_OBJID, u32(objId(d, k)))); };
    } else if (t == "invoke") {
        std::string target = arg(0, "0"), method = arg(1, "m");
        bool noreply = std::find(a.begin(), a.end(), "noreply") != a.end();
        bool bad = std::find(a.begin(), a.end(), "baddata") != a.end();
        if (bad)
            st.tags.insert("bad-data");
        st.build = [seq, target, method, noreply, bad](Daemon &d) {
            uint32_t id = target == "event" ? 1u : target == "acl" ? 2u : objId(d, target == "x" ? -1 : std::stoi(target));
            Bytes at = cat({attr(A_OBJID, u32(id)), attr(A_METHOD, str(method)), bad ? badData() : dataTable(1)});
            if (noreply)
                at = cat({at, attr(A_NO_REPLY, {1})});
            return frame(MSG_INVOKE, seq, 0, at);
        };
    } else if (t == "event-register") {
        int k = argi(0, 0);
        std::string pat = arg(1, "a*");
        st.build = [seq, k, pat](Daemon &d) {
            Bytes data = attr(A_DATA, cat({bm(5, "object", u32(objId(d, k))), bm(3, "pattern", str(pat))}));
            return frame(MSG_INVOKE, seq, 0, cat({attr(A_OBJID, u32(1)), attr(A_METHOD, str("register")), data}));
        };
    } else if (t == "event-send") {
        std::string name = arg(0, "a.b");
        st.build = [seq, name](Daemon &) {
            Bytes data = attr(A_DATA, cat({bm(3, "id", str(name)), bm(2, "data", bm(5, "v", u32(3)))}));
            return frame(MSG_INVOKE, seq, 0, cat({attr(A_OBJID, u32(1)), attr(A_METHOD, str("send")), data}));
        };
    } else if (t == "reply-data" || t == "reply-status") {
        bool bad = std::find(a.begin(), a.end(), "baddata") != a.end();
        int status = t == "reply-status" ? argi(0, 0) : 0;
        if (bad)
            st.tags.insert("bad-data-reply");
        int ci = st.conn;
        bool data = t == "reply-data";
        st.build = [ci, bad, status, data](Daemon &d) {
            const Msg &inv = d.conns[static_cast<size_t>(ci)].lastInvoke;
            Bytes objid = objidOf(inv);
            Bytes at = data ? cat({objid, bad ? badData() : dataTable(1)}) : cat({objid, attr(A_STATUS, u32(static_cast<uint32_t>(status)))});
            return frame(data ? MSG_DATA : MSG_STATUS, inv.seq, inv.peer, at);
        };
    } else if (t == "stray-status") {
        st.tags.insert("stray");
        st.build = [seq](Daemon &d) {
            return frame(MSG_STATUS, seq, d.conns[0].id, cat({attr(A_OBJID, u32(objId(d, 0))), attr(A_STATUS, u32(0))}));
        };
    } else if (t == "subscribe" || t == "unsubscribe") {
        int k = argi(0, 0), target = argi(1, 1);
        uint8_t type = t == "subscribe" ? MSG_SUBSCRIBE : MSG_UNSUBSCRIBE;
        st.build = [seq, k, target, type](Daemon &d) {
            return frame(type, seq, 0, cat({attr(A_OBJID, u32(objId(d, k))), attr(A_TARGET, u32(objId(d, target)))}));
        };
    } else if (t == "notify") {
        int k = argi(0, 0);
        bool noreply = std::find(a.begin(), a.end(), "noreply") != a.end();
        st.build = [seq, k, noreply](Daemon &d) {
            Bytes at = cat({attr(A_OBJID, u32(objId(d, k))), attr(A_METHOD, str("ev")), dataTable(1)});
            if (noreply)
                at = cat({at, attr(A_NO_REPLY, {1})});
            return frame(MSG_NOTIFY, seq, 0, at);
        };
    } else if (t == "notify-answer") {
        int ci = st.conn;
        st.build = [ci](Daemon &d) {
            const Msg &n = d.conns[static_cast<size_t>(ci)].lastNotify;
            Bytes objid = objidOf(n);
            return frame(MSG_STATUS, n.seq, n.peer, cat({objid, attr(A_STATUS, u32(0))}));
        };
    } else if (t == "hello") {
        bool bad = arg(0, "") == "bad";
        st.build = [seq, bad](Daemon &) { return frame(MSG_HELLO, seq, 0, bad ? attr(A_OBJID, {1, 2, 3, 4, 5}) : Bytes()); };
    } else if (t == "unknown-type") {
        uint8_t type = static_cast<uint8_t>(argi(0, 15));
        st.build = [seq, type](Daemon &) { return frame(type, seq, 0, {}); };
    } else if (t == "badattr") {
        // An OBJID of 5 bytes, or an extended bit on a plain attribute.
        std::string kind = arg(0, "lookup");
        bool ext = arg(1, "") == "ext";
        st.tags.insert("bad-attr");
        st.build = [seq, kind, ext](Daemon &d) {
            Bytes bad = ext ? attr(A_OBJPATH, str("o1"), true) : attr(A_OBJID, {1, 2, 3, 4, 5});
            uint8_t type = kind == "invoke" ? MSG_INVOKE : kind == "remove" ? MSG_REMOVE_OBJECT
                           : kind == "add" ? MSG_ADD_OBJECT : kind == "subscribe" ? MSG_SUBSCRIBE : MSG_LOOKUP;
            Bytes at = bad;
            if (type == MSG_INVOKE)
                at = cat({attr(A_OBJID, u32(objId(d, 0))), attr(A_METHOD, str("m")), bad});
            return frame(type, seq, 0, at);
        };
    } else if (t == "garbage-after") {
        st.tags.insert("bad-header");
        st.build = [seq](Daemon &) {
            Bytes b = frame(MSG_LOOKUP, seq, 0, {});
            Bytes junk = {9, 9, 9, 9, 9, 9, 9, 9, 0xff, 0xff, 0xff, 0xff};
            b.insert(b.end(), junk.begin(), junk.end());
            return b;
        };
    } else if (t == "badheader") {
        st.tags.insert("bad-header");
        st.build = [](Daemon &) { return Bytes{0, MSG_PING, 0, 1, 0, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff}; };
    } else if (t == "close") {
        st.build = nullptr;
    } else {
        err = "unknown step " + t;
        return false;
    }
    return true;
}


// ---- one sequence on both daemons ----

struct Outcome {
    bool differ = false, explained = false;
    std::string step, bundled, upstream, why;
};

std::string showStep(Daemon &d, const std::vector<std::vector<Msg>> &got)
{
    std::string s;
    for (size_t c = 0; c < got.size(); c++) {
        s += "c" + std::to_string(c) + "[";
        for (size_t i = 0; i < got[c].size(); i++)
            s += (i ? " | " : "") + d.show(got[c][i]);
        s += d.conns[c].dead ? "] closed " : "] ";
    }
    return s;
}

// Learns what a step's messages tell (new ids, the last invoke and notify
// each connection got).
void absorb(Daemon &d, int sender, const Bytes &sent, std::vector<std::vector<Msg>> &got)
{
    uint8_t type = sent.size() > 1 ? sent[1] : 0;
    for (size_t c = 0; c < got.size(); c++) {
        for (const Msg &m : got[c]) {
            if (static_cast<int>(c) == sender && type == MSG_ADD_OBJECT && m.type == MSG_DATA) {
                Object o;
                for (size_t off = 0; off + 8 <= m.body.size();) {
                    uint32_t w = get32(&m.body[off]);
                    size_t len = w & 0xffffff;
                    if (len < 4)
                        break;
                    if ((w >> 24 & 0x7f) == A_OBJID && len == 8)
                        o.id = get32(&m.body[off + 4]);
                    if ((w >> 24 & 0x7f) == A_OBJTYPE && len == 8)
                        o.type = get32(&m.body[off + 4]);
                    off += (len + 3) & ~static_cast<size_t>(3);
                }
                if (o.id) {
                    d.learn(o.id, "O" + std::to_string(d.objects.size()));
                    d.objects.push_back(o);
                }
                if (o.type) {
                    d.learn(o.type, "T" + std::to_string(d.types.size()));
                    d.types.push_back(o.type);
                }
            }
            if (static_cast<int>(c) == sender && type == MSG_REMOVE_OBJECT && m.type == MSG_DATA)
                for (size_t off = 0; off + 8 <= m.body.size(); off += 8)
                    if (get32(&m.body[off]) == (static_cast<uint32_t>(A_OBJTYPE) << 24 | 8))
                        d.freedTypes.insert(get32(&m.body[off + 4]));
            if (m.type == MSG_INVOKE) {
                d.conns[c].lastInvoke = m;
                // A notify that asks for no reply leaves no call open.
                Bytes noReply = payloadOf(m, A_NO_REPLY, 5);
                if (m.peer && (noReply.empty() || !noReply[0]))
                    d.conns[c].open.insert({m.peer, m.seq});
            }
            if (m.type == MSG_NOTIFY || (m.type == MSG_INVOKE && m.seq != 0)) {
                d.conns[c].lastNotify = m;
            }
        }
    }
}

// Tags that depend on the state before the step, from what the bundled side
// has seen (the same as upstream's while the transcripts agreed): a reply
// that answers no waiting call, a removal while a call is waiting, a
// connection the daemon drops.
void dynamicTags(Step &st, Daemon &d, const std::string &kind)
{
    Conn &c = d.conns[static_cast<size_t>(st.conn)];
    if (kind == "reply-data" || kind == "reply-status" || kind == "notify-answer") {
        const Msg &answered = kind == "notify-answer" ? c.lastNotify : c.lastInvoke;
        std::pair<uint32_t, uint16_t> call = {answered.peer, answered.seq};
        if (!c.open.count(call))
            st.tags.insert("stray");
        if (kind != "reply-data")
            c.open.erase(call);
    }
    size_t at = st.text.find(" type:");
    if (kind == "add" && at != std::string::npos) {
        size_t k = static_cast<size_t>(std::stoi(st.text.substr(at + 6)));
        if (k >= d.types.size() || d.freedTypes.count(d.types[k]))
            d.untyped = true;
    }
    if (kind == "add" && st.tags.count("sig-bad"))
        d.sigBad = true;
    if (kind == "lookup" && d.untyped)
        st.tags.insert("lookup-untyped");
    if (kind == "lookup" && d.sigBad)
        st.tags.insert("lookup-sig-bad");
    if (kind == "remove")
        for (const Conn &other : d.conns)
            if (!other.open.empty())
                st.tags.insert("remove-open");
    if (kind == "badheader" || kind == "garbage-after" || kind == "close")
        st.tags.insert("drop");
}

Outcome runSequence(Daemon &bu, Daemon &up, int nconns, std::vector<Step> &steps, std::vector<Known> &known,
                    bool verbose)
{
    Outcome o;
    if (!bu.open(nconns) || !up.open(nconns)) {
        o.differ = true;
        o.why = "connect failed";
        return o;
    }
    uint16_t ping = kPingSeq;
    for (Step &st : steps) {
        if (st.conn >= nconns || bu.conns[static_cast<size_t>(st.conn)].dead ||
            up.conns[static_cast<size_t>(st.conn)].dead)
            continue;
        std::string kind = st.text.substr(st.text.find(' ') + 1);
        kind = kind.substr(0, kind.find(' '));
        dynamicTags(st, bu, kind);
        std::vector<std::vector<Msg>> gb(static_cast<size_t>(nconns)), gu(static_cast<size_t>(nconns));
        Bytes sentB, sentU;
        if (st.build) {
            sentB = st.build(bu);
            sentU = st.build(up);
            bu.send(st.conn, sentB);
            up.send(st.conn, sentU);
        } else {
            close(bu.conns[static_cast<size_t>(st.conn)].fd);
            close(up.conns[static_cast<size_t>(st.conn)].fd);
            bu.conns[static_cast<size_t>(st.conn)].fd = up.conns[static_cast<size_t>(st.conn)].fd = -1;
            bu.conns[static_cast<size_t>(st.conn)].dead = up.conns[static_cast<size_t>(st.conn)].dead = true;
        }
        // The sender first, then the others, so that anything it caused is
        // queued before their own PING answers.
        std::vector<int> order = {st.conn};
        for (int c = 0; c < nconns; c++)
            if (c != st.conn)
                order.push_back(c);
        for (int c : order) {
            ++ping;
            gb[static_cast<size_t>(c)] = bu.sync(c, ping);
            gu[static_cast<size_t>(c)] = up.sync(c, ping);
        }
        absorb(bu, st.conn, sentB, gb);
        absorb(up, st.conn, sentU, gu);
        std::string sb = showStep(bu, gb), su = showStep(up, gu);
        if (verbose)
            std::printf("  %s\n    bundled  %s\n    upstream %s\n", st.text.c_str(), sb.c_str(), su.c_str());
        o.step = st.text;
        o.bundled = sb;
        o.upstream = su;
        if (sb == su)
            continue;
        o.differ = true;
        for (Known &k : known)
            for (const std::string &tag : st.tags)
                if (std::regex_match(tag, k.keyRe)) {
                    o.explained = true;
                    o.why = k.id;
                    k.seen++;
                    return o;
                }
        return o;
    }
    return o;
}

// ---- random sequences ----

struct Gen {
    std::mt19937_64 rng;
    explicit Gen(uint64_t s) : rng(s) {}
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0; }
    bool chance(int p) { return below(100) < static_cast<uint32_t>(p); }

    std::string step(int nconns, int objects)
    {
        std::string c = "c" + std::to_string(below(static_cast<uint32_t>(nconns))) + " ";
        std::string k = objects ? std::to_string(below(static_cast<uint32_t>(objects + 1))) : "0";
        static const char *paths[] = {"o1", "o2", "o3", "o1", "a/b", "o"};
        switch (below(30)) {
        case 0: return c + "ping";
        case 1: return c + "lookup";
        case 2: return c + "lookup " + paths[below(6)];
        case 3: return c + "lookup o*";
        case 4: case 5: case 6: return c + "add " + paths[below(6)] + " sig";
        case 7: return c + "add - none";
        case 8: return c + "add " + paths[below(6)] + " type:" + std::to_string(below(2));
        case 9: return c + "remove " + k;
        case 10: case 11: case 12: return c + "invoke " + k + (chance(50) ? " m" : " n") + (chance(20) ? " noreply" : "");
        case 13: case 14: return c + "reply-data";
        case 15: case 16: return c + "reply-status " + std::to_string(below(3) * 2);
        case 17: return c + "subscribe " + k + " " + std::to_string(below(static_cast<uint32_t>(objects + 1)));
        case 18: return c + "unsubscribe " + k + " " + std::to_string(below(static_cast<uint32_t>(objects + 1)));
        case 19: return c + "notify " + k + (chance(50) ? " noreply" : "");
        case 20: return c + "event-register " + k + (chance(50) ? " a*" : " a.b");
        case 21: return c + "event-send " + (chance(70) ? "a.b" : "b");
        case 22: return c + "invoke event " + (chance(50) ? "nosuch" : "send");
        case 23: return c + "hello" + (chance(50) ? " bad" : "");
        case 24: return c + "unknown-type " + std::to_string(chance(50) ? 11 : 15);
        case 25: {
            static const char *rare[] = {"ping-v1", "ping-badinner", "lookup-past-end", "add o9 sig-bad",
                                         "invoke 0 m baddata", "reply-data baddata", "stray-status",
                                         "badattr lookup", "badattr invoke", "badattr add ext", "garbage-after",
                                         "badheader", "close", "notify-answer"};
            return c + rare[below(14)];
        }
        case 26: return c + "notify-answer";
        case 27: return c + "invoke x m";
        default: return c + "ping";
        }
    }
};

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    auto a = args(argc, argv,
                  "busdiff --bundled UBUSD --upstream UBUSD --list FILE [--cases FILE] [--sequences N] "
                  "[--seed S] [--verbose 1]");
    std::vector<Known> known = loadKnown(a["list"], "bus");
    Daemon bu(a["bundled"], "bundled"), up(a["upstream"], "upstream");
    if (!bu.start() || !up.start()) {
        std::printf("a daemon did not start\n");
        return 2;
    }
    bool verbose = a.count("verbose") != 0;
    int failed = 0, cases = 0;
    uint64_t steps = 0, differing = 0, unlisted = 0, done = 0;

    // Cases: name, entry (- for none), connections, steps (;-separated),
    // then the last step's transcript on the bundled and on upstream's side.
    if (a.count("cases")) {
        for (const auto &f : readTable(a["cases"])) {
            if (f.size() != 6) {
                std::printf("bus case: a line without 6 fields: %s\n", f[0].c_str());
                failed++;
                continue;
            }
            cases++;
            g_seq = 1;
            std::vector<Step> seq;
            std::stringstream st(f[3]);
            std::string err;
            for (std::string one; std::getline(st, one, ';');) {
                while (!one.empty() && one[0] == ' ')
                    one.erase(0, 1);
                Step s;
                if (!makeStep(one, s, err)) {
                    std::printf("bus case %s: %s\n", f[0].c_str(), err.c_str());
                    failed++;
                }
                seq.push_back(s);
            }
            for (Known &k : known)
                k.seen = 0;
            Outcome o = runSequence(bu, up, std::stoi(f[2]), seq, known, verbose);
            bool ok = o.bundled == f[4] && o.upstream == f[5] &&
                      (f[1] == "-" ? !o.differ : (o.differ && o.explained && o.why == f[1]));
            if (!ok) {
                failed++;
                std::printf("BUS CASE %s (entry %s, got %s):\n  last step %s\n  bundled\t%s\n  upstream\t%s\n",
                            f[0].c_str(), f[1].c_str(), o.differ ? (o.explained ? o.why.c_str() : "unlisted") : "same",
                            o.step.c_str(), o.bundled.c_str(), o.upstream.c_str());
            }
            if (o.differ) {
                bu.stop();
                up.stop();
                bu.start();
                up.start();
            }
        }
        for (Known &k : known)
            k.seen = 0;
        std::printf("bus cases: %d, %d failed\n", cases, failed);
    }

    uint64_t total = a.count("sequences") ? std::stoull(a["sequences"]) : 200;
    Gen gen(a.count("seed") ? std::stoull(a["seed"]) : 1);
    for (uint64_t i = 0; i < total; i++) {
        int nconns = 2 + static_cast<int>(gen.below(2));
        int n = 3 + static_cast<int>(gen.below(14));
        std::vector<Step> seq;
        int objects = 0;
        std::string err;
        for (int k = 0; k < n; k++) {
            Step s;
            std::string text = gen.step(nconns, objects);
            if (text.find(" add ") != std::string::npos)
                objects++;
            makeStep(text, s, err);
            seq.push_back(s);
        }
        Outcome o = runSequence(bu, up, nconns, seq, known, verbose);
        steps += seq.size();
        done++;
        if (o.differ) {
            differing++;
            if (!o.explained) {
                unlisted++;
                if (unlisted <= 20) {
                    std::printf("UNLISTED DIFFERENCE (daemon), sequence:");
                    for (const Step &s : seq)
                        std::printf(" %s;", s.text.c_str());
                    std::printf("\n  at step %s\n  bundled  %s\n  upstream %s\n", o.step.c_str(), o.bundled.c_str(),
                                o.upstream.c_str());
                }
            }
            if (!bu.stop() || !up.stop()) {
                std::printf("a daemon died during the sequence above\n");
                failed++;
            }
            bu.start();
            up.start();
        }
    }
    if (!bu.stop() || !up.stop()) {
        std::printf("a daemon died\n");
        failed++;
    }
    std::printf("daemon sequences: %llu (%llu steps), with differences: %llu, unlisted: %llu\n",
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(steps),
                static_cast<unsigned long long>(differing), static_cast<unsigned long long>(unlisted));
    std::printf("sequences showing each listed difference:\n");
    printKnown(known);
    return failed || unlisted ? 1 : 0;
}
