// ACLs of the bus daemon for a client that is not root: a child process of
// this (root) test switches to user nobody and uses the client library
// against rule files in a private ACL directory. Grants and refusals with
// their status codes, filtered lookups, files that must not count, the
// query, and a SIGHUP reload that revokes. Skipped unless run as root.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include "bus_server.h"
#include "layer.h"
#include "ubusd_fixture.h"

namespace {

using vyn::test::BusServerProcess;
using vyn::test::UbusdFixture;

using Results = std::map<std::string, std::string>;
using Out = std::function<void(const std::string &key, const std::string &value)>;

void writeFile(const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

std::string readAll(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

const char kNobodyRules[] = R"({ "user": "nobody",
  "access": { "test": { "methods": [ "echo" ] },
              "pre.*": { "methods": [ "*" ] },
              "nobody.*": { "methods": [ "echo" ], "acl": { "mine": true } },
              "odd": { "methods": "echo" } },
  "publish": [ "nobody.*", "", 7 ], "subscribe": [ "test" ],
  "listen": [ "ev.*" ], "send": [ "ev.nobody" ], "unknown-key": 1 })";

class BusAcl : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "ACL tests run a client as user nobody: run them as root";
        struct passwd *pw = getpwnam("nobody");
        if (!pw)
            GTEST_SKIP() << "no user nobody on this system";
        nobody_uid_ = pw->pw_uid;
        nobody_gid_ = pw->pw_gid;
        struct group *gr = getgrgid(nobody_gid_);
        ASSERT_NE(gr, nullptr);
        nobody_group_ = gr->gr_name;

        char templ[] = "/tmp/vyn-acl-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        acl_dir_ = templ;
        chmod(acl_dir_.c_str(), 0755);
        writeFile(acl_dir_ + "/10-nobody.json", kNobodyRules, 0644);
        writeFile(acl_dir_ + "/20-group.json",
                  R"({ "group": ")" + nobody_group_ + R"(", "publish": [ "grp.*" ] })", 0644);
        writeFile(acl_dir_ + "/21-supplementary.json", R"({ "group": "users", "publish": [ "supp.*" ] })", 0644);
        writeFile(acl_dir_ + "/22-unknown-group.json",
                  R"({ "group": "vyn-no-such-group", "publish": [ "ugrp.*" ] })", 0644);
        writeFile(acl_dir_ + "/30-broken.json", R"({ "user": "nobody", "publish": [ "broken.*" ] )", 0644);
        writeFile(acl_dir_ + "/31-perm.json", R"({ "user": "nobody", "publish": [ "perm.*" ] })", 0664);
        writeFile(acl_dir_ + "/32-owner.json", R"({ "user": "nobody", "publish": [ "owner.*" ] })", 0644);
        ASSERT_EQ(chown((acl_dir_ + "/32-owner.json").c_str(), nobody_uid_, 0), 0);
        writeFile(acl_dir_ + "/40-nobody-at-all.json", R"({ "publish": [ "*" ] })", 0644);
        writeFile(acl_dir_ + "/50-not-json.txt", R"({ "user": "nobody", "publish": [ "*" ] })", 0644);
        mkdir((acl_dir_ + "/60-dir.json").c_str(), 0755);

        // nobody connects: upstream's daemon makes its socket 0666 and has
        // no -m to ask for it
        std::vector<std::string> args{"-A", acl_dir_};
        if (!vyn::test::kUpstream)
            args.insert(args.end(), {"-m", "0666"});
        bus_ = std::make_unique<UbusdFixture>(args, false);
        chmod(bus_->dir().c_str(), 0755);
        stderr_path_ = acl_dir_ + ".stderr";
        bus_->set_stderr_path(stderr_path_);
        ASSERT_TRUE(bus_->start()) << bus_->error();
        server_ = std::make_unique<BusServerProcess>(bus_->socket_path(), [](ubus_context *ctx) {
            // "empty" has no methods: listed for everybody
            static ubus_object_type none = {"vyn-none", 0, nullptr, 0};
            static ubus_object empty{};
            empty.name = "empty";
            empty.type = &none;
            return vyn::test::addTestObject(ctx, "test") && vyn::test::addTestObject(ctx, "pre.x") &&
                   vyn::test::addTestObject(ctx, "hidden") && ubus_add_object(ctx, &empty) == 0;
        });
        ASSERT_TRUE(server_->ok());
    }

    void TearDown() override {
        server_.reset();
        bus_.reset();
        if (!acl_dir_.empty()) {
            std::string cmd = "rm -rf '" + acl_dir_ + "' '" + stderr_path_ + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
    }

    // Runs body in a child as nobody (with the given supplementary groups)
    // connected to the bus; returns what it reported.
    Results runAsNobody(const std::vector<gid_t> &groups,
                        const std::function<void(ubus_context *, const Out &)> &body) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            uloop_done();
            if (setgroups(groups.size(), groups.data()) < 0 || setgid(nobody_gid_) < 0 ||
                setuid(nobody_uid_) < 0)
                _exit(90);
            ubus_context *ctx = ubus_connect(bus_->socket_path().c_str());
            if (!ctx)
                _exit(91);
            FILE *out = fdopen(p[1], "w");
            body(ctx, [out](const std::string &k, const std::string &v) {
                fprintf(out, "%s=%s\n", k.c_str(), v.c_str());
            });
            fclose(out);
            ubus_free(ctx);
            _exit(0);
        }
        close(p[1]);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof(buf))) > 0)
            text.append(buf, (size_t)n);
        close(p[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        Results r;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            r[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return r;
    }

    uid_t nobody_uid_ = 0;
    gid_t nobody_gid_ = 0;
    std::string nobody_group_, acl_dir_, stderr_path_;
    std::unique_ptr<UbusdFixture> bus_;
    std::unique_ptr<BusServerProcess> server_;
};

// "status:method,method" of a lookup as seen by the caller.
std::string lookupMethods(ubus_context *ctx, const char *path) {
    std::string methods;
    int ret = ubus_lookup(
        ctx, path,
        [](ubus_context *, ubus_object_data *obj, void *priv) {
            auto *m = static_cast<std::string *>(priv);
            *m += std::string(obj->path) + "[";
            blob_attr *cur;
            size_t rem = blob_len(obj->signature);
            __blob_for_each_attr(cur, blob_data(obj->signature), rem) {
                *m += std::string(blobmsg_name(cur)) + " ";
            }
            *m += "]";
        },
        &methods);
    return std::to_string(ret) + ":" + methods;
}

int invoke(ubus_context *ctx, const char *path, const char *method) {
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, path, &id);
    if (ret || !id)
        return ret ? -ret : -100;
    return ubus_invoke(ctx, id, method, nullptr, nullptr, nullptr, 5000);
}

int publish(ubus_context *ctx, const char *path) {
    static const ubus_method methods[] = {UBUS_METHOD_NOARG("echo", nullptr)};
    auto *type = new ubus_object_type(UBUS_OBJECT_TYPE("vyn-acl", methods));
    auto *obj = new ubus_object{};
    obj->name = path;
    obj->type = type;
    obj->methods = methods;
    obj->n_methods = 1;
    return ubus_add_object(ctx, obj);
}

int listen(ubus_context *ctx, const char *pattern) {
    auto *ev = new ubus_event_handler{};
    return ubus_register_event_handler(ctx, ev, pattern);
}

int subscribe(ubus_context *ctx, const char *path) {
    static ubus_subscriber s{};
    if (!s.obj.id && ubus_register_subscriber(ctx, &s))
        return -1;
    uint32_t id = 0;
    int ret = ubus_lookup_id(ctx, path, &id);
    return ret ? -ret : ubus_subscribe(ctx, &s, id);
}

std::string aclQuery(ubus_context *ctx) {
    std::string json;
    int ret = ubus_invoke(
        ctx, UBUS_SYSTEM_OBJECT_ACL, "query", nullptr,
        [](ubus_request *req, int, blob_attr *msg) {
            char *s = blobmsg_format_json(msg, true);
            *static_cast<std::string *>(req->priv) = s ? s : "";
            free(s);
        },
        &json, 5000);
    return std::to_string(ret) + ":" + json;
}

TEST_F(BusAcl, GrantsAndRefusalsForNobody) {
    Results r = runAsNobody({}, [](ubus_context *ctx, const Out &out) {
        out("lookup test", lookupMethods(ctx, "test"));
        out("lookup hidden", lookupMethods(ctx, "hidden"));
        out("lookup all", lookupMethods(ctx, "*"));
        out("invoke test echo", std::to_string(invoke(ctx, "test", "echo")));
        out("invoke test status", std::to_string(invoke(ctx, "test", "status")));
        out("invoke test nosuch", std::to_string(invoke(ctx, "test", "nosuch")));
        out("invoke pre.x status", std::to_string(invoke(ctx, "pre.x", "status")));
        out("publish nobody.own", std::to_string(publish(ctx, "nobody.own")));
        out("publish foo", std::to_string(publish(ctx, "foo")));
        out("publish grp.x", std::to_string(publish(ctx, "grp.x")));
        for (const char *p : {"supp.x", "ugrp.x", "broken.x", "perm.x", "owner.x"})
            out(std::string("publish ") + p, std::to_string(publish(ctx, p)));
        out("subscribe test", std::to_string(subscribe(ctx, "test")));
        out("subscribe pre.x", std::to_string(subscribe(ctx, "pre.x")));
        for (const char *p : {"ev.*", "ev.foo", "ev.foo*", "ev", "ev*", "*"})
            out(std::string("listen ") + p, std::to_string(listen(ctx, p)));
        // an empty message: upstream's ubus_send_event takes no NULL one
        blob_buf empty{};
        blob_buf_init(&empty, 0);
        out("send ev.nobody", std::to_string(ubus_send_event(ctx, "ev.nobody", empty.head)));
        out("send ev.other", std::to_string(ubus_send_event(ctx, "ev.other", empty.head)));
        blob_buf_free(&empty);
        out("monitor", std::to_string(ubus_monitor_start(ctx)));
        out("query", aclQuery(ctx));
    });
    Results want = {
        {"lookup test", "0:test[echo ]"},
        {"lookup hidden", "0:"},
        {"lookup all", "0:empty[]pre.x[echo parts defer never status size exit ]test[echo ]"},
        {"invoke test echo", "0"},
        {"invoke test status", "6"},
        {"invoke test nosuch", "6"},
        {"invoke pre.x status", "0"},
        {"publish nobody.own", "0"},
        {"publish foo", "2"},
        {"publish grp.x", "0"},
        {"publish supp.x", "2"},
        {"publish ugrp.x", "2"},
        {"publish broken.x", "2"},
        {"publish perm.x", "2"},
        {"publish owner.x", "2"},
        {"subscribe test", "0"},
        {"subscribe pre.x", "4"},
        {"listen ev.*", "0"},
        {"listen ev.foo", "0"},
        {"listen ev.foo*", "0"},
        {"listen ev", "6"},
        {"listen ev*", "6"},
        {"listen *", "6"},
        {"send ev.nobody", "0"},
        {"send ev.other", "6"},
        {"monitor", "6"},
        {"query", R"(0:{"seq":1,"acl":[{"obj":"nobody.own","user":"nobody","acl":{"mine":true}}]})"},
    };
    EXPECT_EQ(r, want);

    // each unusable file is named on standard error (upstream's daemon
    // tells syslog and the kernel log instead)
    if (vyn::test::kUpstream)
        return;
    std::string err = readAll(stderr_path_);
    EXPECT_NE(err.find("failed to parse ACL file " + acl_dir_ + "/30-broken.json"), std::string::npos) << err;
    EXPECT_NE(err.find(acl_dir_ + "/31-perm.json has wrong permissions"), std::string::npos) << err;
    EXPECT_NE(err.find(acl_dir_ + "/32-owner.json has wrong owner"), std::string::npos) << err;
    EXPECT_NE(err.find("vyn-no-such-group"), std::string::npos) << err;
    EXPECT_EQ(err.find("50-not-json"), std::string::npos) << err;
}

TEST_F(BusAcl, SupplementaryGroupsCountButAnUnknownGroupIsNotGroupZero) {
    struct group *users = getgrnam("users");
    if (!users)
        GTEST_SKIP() << "no group users on this system";
    Results r = runAsNobody({users->gr_gid, 0}, [](ubus_context *ctx, const Out &out) {
        out("supp.x", std::to_string(publish(ctx, "supp.x")));
        out("ugrp.x", std::to_string(publish(ctx, "ugrp.x")));
    });
    // upstream's daemon takes a group it cannot find for group 0
    EXPECT_EQ(r, (Results{{"supp.x", "0"}, {"ugrp.x", vyn::test::kUpstream ? "0" : "2"}}));
}

TEST_F(BusAcl, ReloadOnSighupReplacesAndRevokes) {
    ubus_context *root = ubus_connect(bus_->socket_path().c_str());
    ASSERT_NE(root, nullptr);
    static int last_seq;
    last_seq = 0;
    ubus_event_handler ev{};
    ev.cb = [](ubus_context *, ubus_event_handler *, const char *, blob_attr *msg) {
        blob_attr *cur;
        size_t rem = blob_len(msg);
        __blob_for_each_attr(cur, blob_data(msg), rem) {
            if (!strcmp(blobmsg_name(cur), "sequence"))
                last_seq = (int)blobmsg_get_u32(cur);
        }
    };
    ASSERT_EQ(ubus_register_event_handler(root, &ev, "ubus.acl.sequence"), 0);
    auto reload = [&](int expect_seq) {
        kill(bus_->pid(), SIGHUP);
        for (int i = 0; i < 1000 && last_seq != expect_seq; i++) {
            pollfd pfd{root->sock.fd, POLLIN, 0};
            if (poll(&pfd, 1, 10) == 1)
                ubus_handle_event(root);
        }
        ASSERT_EQ(last_seq, expect_seq);
    };
    // the id comes from root's lookup: a hidden object's call is refused too
    uint32_t test_id = 0;
    ASSERT_EQ(ubus_lookup_id(root, "test", &test_id), 0);
    auto probe = [test_id](ubus_context *ctx, const Out &out) {
        out("lookup", lookupMethods(ctx, "test"));
        for (const char *m : {"echo", "status"})
            out(m, std::to_string(ubus_invoke(ctx, test_id, m, nullptr, nullptr, nullptr, 5000)));
    };

    // a changed file takes effect
    writeFile(acl_dir_ + "/10-nobody.json",
              R"({ "user": "nobody", "access": { "test": { "methods": [ "status" ] } } })", 0644);
    reload(2);
    EXPECT_EQ(runAsNobody({}, probe), (Results{{"lookup", "0:test[status ]"}, {"echo", "6"}, {"status", "0"}}));

    // an emptied directory revokes everything; upstream's daemon stops its
    // reload when it finds no file, keeping the old rules (and sequence)
    std::string cmd = "rm -rf '" + acl_dir_ + "'/*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    if (vyn::test::kUpstream) {
        kill(bus_->pid(), SIGHUP);
        EXPECT_EQ(runAsNobody({}, probe),
                  (Results{{"lookup", "0:test[status ]"}, {"echo", "6"}, {"status", "0"}}));
    } else {
        reload(3);
        EXPECT_EQ(runAsNobody({}, probe), (Results{{"lookup", "0:"}, {"echo", "6"}, {"status", "6"}}));
    }
    ubus_free(root);
}

// The entries acl_for_each finds for nobody calling nobody.q, as JSON.
std::string aclFor(const char *object) {
    ubus_acl_key key{"nobody", "nogroup", object};
    std::string out;
    acl_object *o = nullptr;
    // Upstream's acl_for_each walks from the first entry at or after the key
    // to the last at or before it: with no entry matching, from a null one,
    // or past the end of the list. It is used only when one matches.
    if (!avl_find_element(&acl_objects, &key, o, avl))
        return out;
    acl_for_each(o, &key) {
        char *s = blobmsg_format_json(o->acl, true);
        out += std::string(o->key.user ? o->key.user : "") + ":" + (s ? s : "") + ";";
        free(s);
    }
    return out;
}

TEST_F(BusAcl, ServerKeepsTheEntriesForItsObjects) {
    ubus_context *ctx = ubus_connect(bus_->socket_path().c_str());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(publish(ctx, "nobody.q"), 0);
    ASSERT_EQ(ubus_register_acl(ctx), 0);
    // Reads until the entries are there and then until the socket stays
    // quiet, so that the query's STATUS is read too: upstream's libubus
    // starts every query in one static request, and a sequence event that
    // comes before the last query ended starts it again while it is still
    // listed as pending, which corrupts the context's list of requests.
    auto pumpUntil = [&](const std::string &want) {
        int quiet = 0;
        for (int i = 0; i < 1000 && (aclFor("nobody.q") != want || quiet < 10); i++) {
            pollfd pfd{ctx->sock.fd, POLLIN, 0};
            if (poll(&pfd, 1, 10) == 1) {
                ubus_handle_event(ctx);
                quiet = 0;
            } else {
                quiet++;
            }
        }
        EXPECT_EQ(aclFor("nobody.q"), want);
    };
    pumpUntil(R"(nobody:{"mine":true};)");
    EXPECT_EQ(aclFor("test"), "");

    // a new rule set is fetched by itself after the reload
    writeFile(acl_dir_ + "/10-nobody.json",
              R"({ "user": "nobody", "access": { "nobody.*": { "acl": { "mine": false } } } })", 0644);
    kill(bus_->pid(), SIGHUP);
    pumpUntil(R"(nobody:{"mine":false};)");
    ubus_free(ctx);

    // nobody may not listen to the sequence event (upstream's daemon
    // answers UBUS_STATUS_NOT_FOUND)
    Results r = runAsNobody({}, [](ubus_context *c, const Out &out) {
        out("register", std::to_string(ubus_register_acl(c)));
    });
    EXPECT_EQ(r, (Results{{"register", vyn::test::kUpstream ? "4" : "6"}}));
}

}  // namespace
