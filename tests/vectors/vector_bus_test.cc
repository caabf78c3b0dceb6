// Golden vectors over the real bus: `vynmsg serve` echoes each message
// document that `vynmsg send` sends, and the answer parts dumped by the
// sender equal the vectors' parts (or the one-buffer blob) byte for byte;
// the exported encoder run inside a handler replies with the vectors' parts.
#include <gtest/gtest.h>

#include <libubus.h>

#include <atomic>
#include <memory>

#include "bus_server.h"
#include "tool_runner.h"
#include "ubusd_fixture.h"
#include "vector_support.h"

namespace vyn::test {
namespace {

constexpr char kObject[] = "vyn.vectors.echo";

// One daemon and one echo server for the whole suite.
class VectorBus : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        bus_ = new UbusdFixture();
        if (!bus_->ok())
            return;
        server_ = new ToolProcess({"serve", kObject, "-s", bus_->socket_path()});
        ready_ = waitForObject(bus_->socket_path(), kObject, [] { return server_->running(); });
    }
    static void TearDownTestSuite() {
        if (server_ != nullptr) {
            EXPECT_EQ(server_->stop(), 0) << "vynmsg serve did not end cleanly";
        }
        delete server_;
        server_ = nullptr;
        delete bus_;
        bus_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(bus_->ok()) << bus_->error();
        ASSERT_TRUE(ready_) << "vynmsg serve did not register " << kObject;
    }

    static UbusdFixture *bus_;
    static ToolProcess *server_;
    static bool ready_;
};

UbusdFixture *VectorBus::bus_ = nullptr;
ToolProcess *VectorBus::server_ = nullptr;
bool VectorBus::ready_ = false;

TEST_F(VectorBus, EchoAnswerPartsEqualTheVectors) {
    size_t checked = 0;
    for (const Vector &v : messageVectors()) {
        if (v.kind != "message")
            continue;
        SCOPED_TRACE(v.name);
        TempDir tmp;
        ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), v.json));
        const std::string dumps = tmp.file("parts");
        const ToolResult r = runTool({"-s", bus_->socket_path(), "send", kObject, "echo",
                                      tmp.file("doc.json"), "-t", "20", "--dump-parts", dumps});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const std::vector<std::string> files = listDir(dumps);
        const std::vector<std::string> expected =
            v.parts.empty() ? std::vector<std::string>{v.blob} : v.parts;
        const char *loss = knownDecodeLoss(v.name);
        if (loss == nullptr) {
            ASSERT_EQ(files.size(), expected.size());
            for (size_t i = 0; i < files.size(); ++i) {
                SCOPED_TRACE(files[i]);
                char name[32];
                std::snprintf(name, sizeof name, "part-%03zu.blob", i);
                EXPECT_EQ(files[i], name);
                EXPECT_EQ(readFileBytes(dumps + "/" + files[i]), expected[i]);
            }
        }
        // The printed answer is the gathered message: the document again.
        msgjson::Document answer;
        std::string err;
        ASSERT_TRUE(msgjson::parseDocument(r.out, answer, err)) << err << "\n" << r.out;
        expectMatchesJson(answer, v.json, loss != nullptr);
        // The document keeps the gathered "MsgSize" (encoding ignores it).
        json_object *printed = json_tokener_parse(r.out.c_str());
        json_object *size = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(printed, "MsgSize", &size)) << r.out;
        if (loss == nullptr) {
            EXPECT_EQ(static_cast<uint64_t>(json_object_get_int64(size)), announcedMsgSize(expected));
        }
        json_object_put(printed);
        ++checked;
    }
    EXPECT_GE(checked, 10u);
}

TEST_F(VectorBus, StatusMethodAnswersSuccess) {
    TempDir tmp;
    ASSERT_TRUE(writeFileBytes(tmp.file("doc.json"), "{ \"SubOper\": 4 }"));
    const ToolResult r = runTool({"send", kObject, "status", tmp.file("doc.json"), "-s",
                                  bus_->socket_path(), "--dump-parts", tmp.file("parts")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "{ \"kind\": \"status\", \"status\": 1 }\n");
    // The dumped part is the status reply's buffer.
    msgjson::Document one;
    one.kind = msgjson::Kind::Status;
    one.status = 1;
    blob_buf buf{};
    ASSERT_TRUE(msgjson::encode(one, &buf));
    EXPECT_EQ(readFileBytes(tmp.file("parts/part-000.blob")), bytesOf(buf.head));
    blob_buf_free(&buf);
}

// A server object inside the test process whose handler encodes a document
// with the exported encoder and its request context, as a daemon does. The
// test's own calls wait while the handler runs: upstream's libubus builds
// every outgoing message in one buffer that all contexts share.
class HandlerServer {
  public:
    explicit HandlerServer(const std::string &socket)
        : server_(socket, [this](ubus_context *ctx) { return ubus_add_object(ctx, &object_) == 0; }) {}
    bool ok() const { return server_.ok(); }
    static void setDocument(const msgjson::Document *doc) { doc_.store(doc); }

    static constexpr const char *kName = "vyn.vectors.handler";

  private:
    static int onEncode(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                        blob_attr *) {
        const msgjson::Document *doc = doc_.load();
        if (doc == nullptr)
            return UBUS_STATUS_NO_DATA;
        MsgHeader msg = doc->msg;
        blob_buf buf{};
        help_objListToBlob(&buf, &msg, ctx, req);  // sends the full parts itself
        ubus_send_reply(ctx, req, buf.head);      // the last part is ours to send
        blob_buf_free(&buf);
        return UBUS_STATUS_OK;
    }

    static const ubus_method kMethods[];
    static ubus_object_type type_;
    static ubus_object makeObject() {
        ubus_object o{};
        o.name = kName;
        o.type = &type_;
        o.methods = kMethods;
        o.n_methods = 1;
        return o;
    }
    ubus_object object_ = makeObject();
    static std::atomic<const msgjson::Document *> doc_;
    BusServerThread server_;  // last: its thread starts once the object is there
};

const ubus_method HandlerServer::kMethods[] = {UBUS_METHOD_NOARG("encode", onEncode)};
ubus_object_type HandlerServer::type_ = UBUS_OBJECT_TYPE("vyn-vectors-handler", kMethods);
std::atomic<const msgjson::Document *> HandlerServer::doc_{nullptr};

void collectPart(ubus_request *req, int, blob_attr *msg) {
    auto *parts = static_cast<std::vector<std::string> *>(req->priv);
    const std::vector<uint8_t> b = msgjson::partBytes(blob_data(msg), blob_len(msg));
    parts->emplace_back(b.begin(), b.end());
}

TEST_F(VectorBus, HandlerEncodingRepliesWithTheVectorParts) {
    HandlerServer server(bus_->socket_path());
    ASSERT_TRUE(server.ok());
    ubus_context *ctx = ubus_connect(bus_->socket_path().c_str());
    ASSERT_NE(ctx, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(ubus_lookup_id(ctx, HandlerServer::kName, &id), 0);
    size_t checked = 0;
    for (const Vector &v : messageVectors()) {
        if (v.parts.empty())
            continue;
        SCOPED_TRACE(v.name);
        msgjson::Document doc;
        std::string err;
        ASSERT_TRUE(msgjson::parseDocument(v.json, doc, err)) << err;
        HandlerServer::setDocument(&doc);
        std::vector<std::string> parts;
        EXPECT_EQ(ubus_invoke(ctx, id, "encode", nullptr, collectPart, &parts, 20000), 0);
        HandlerServer::setDocument(nullptr);
        ASSERT_EQ(parts.size(), v.parts.size());
        for (size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i], v.parts[i]) << "part " << i;
        ++checked;
    }
    ubus_free(ctx);
    EXPECT_GE(checked, 2u);
}

}  // namespace
}  // namespace vyn::test
