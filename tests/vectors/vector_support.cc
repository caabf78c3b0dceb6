// Discovery and comparison helpers of the golden vector tests.
#include "vector_support.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/flavour.h"
#include "tool_runner.h"

namespace vyn::test {
namespace {

bool endsWith(const std::string &s, const char *tail) {
    const size_t n = std::strlen(tail);
    // The size test comes first because s.size() - n would wrap round for a shorter s.
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A document without the member counts as a message. The returned text can belong to root, so it
// must be copied before root is released.
const char *kindOf(json_object *root) {
    json_object *k = nullptr;
    if (!json_object_object_get_ex(root, "kind", &k))
        return "message";
    return json_object_get_string(k);
}

// The expected content of a text field: cut at its width less one byte.
std::string cutText(json_object *obj, const char *member, size_t width) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, member, &v))
        return "";
    const char *s = json_object_get_string(v);
    // With a width of 4, "abcdef" is expected as "abc". An embedded zero ends the text earlier
    // still.
    return std::string(s, strnlen(s, width - 1));
}

// An absent member reads as 0, so a vector may leave out fields whose value is 0. Sixty-four bits
// hold both negative numbers and the full unsigned 32-bit range.
int64_t numberOf(json_object *obj, const char *member) {
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, member, &v) ? json_object_get_int64(v) : 0;
}

// The value arrives as unsigned bits, so signed kinds are turned back: 0xffffffff becomes -1 for
// I32 but stays 4294967295 for an unsigned field. For I16 this relies on fieldNumber having
// extended the sign.
int64_t recordNumber(const void *rec, const Field &f) {
    const uint32_t v = fieldNumber(rec, f);
    if (f.kind == FieldKind::I16 || f.kind == FieldKind::I32)
        return static_cast<int32_t>(v);
    return v;
}

template <size_t N>
void expectRows(const void *rec, json_object *obj, const std::array<Field, N> &rows) {
    for (const Field &f : rows) {
        SCOPED_TRACE(f.member);
        if (f.kind == FieldKind::Text) {
            const char *t = fieldText(rec, f);
            // The scan stops at the width, so a field filled without a terminator is reported as a
            // difference and not read past its end.
            EXPECT_EQ(std::string(t, strnlen(t, f.width)), cutText(obj, f.member, f.width));
        } else {
            EXPECT_EQ(recordNumber(rec, f), numberOf(obj, f.member));
        }
    }
}

json_object *arrayMember(json_object *obj, const char *member) {
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, member, &v) ? v : nullptr;
}

size_t lengthOf(json_object *arr) { return arr ? json_object_array_length(arr) : 0; }

// Compares the list in order with the JSON array, then each object's parameters the same way.
// Pointers are gathered first so that the lengths can be asserted before an index is used on
// either side.
template <class F>
void expectObjects(typename F::Obj *head, json_object *objects, bool namesLost) {
    std::vector<typename F::Obj *> got;
    forEachObject<F>(head, [&](typename F::Obj *o) { got.push_back(o); });
    ASSERT_EQ(got.size(), lengthOf(objects));
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("object " + std::to_string(i));
        json_object *o = json_object_array_get_idx(objects, i);
        const std::string name(got[i]->ObjName, strnlen(got[i]->ObjName, HELP_NAME_LEN));
        EXPECT_EQ(name, namesLost ? std::string() : cutText(o, "ObjName", HELP_NAME_LEN));
        expectRows(got[i], o, F::kObjFields);
        std::vector<typename F::Param *> params;
        forEachParam<F>(got[i], [&](typename F::Param *p) { params.push_back(p); });
        json_object *jp = arrayMember(o, "params");
        ASSERT_EQ(params.size(), lengthOf(jp));
        for (size_t j = 0; j < params.size(); ++j) {
            SCOPED_TRACE("param " + std::to_string(j));
            expectRows(params[j], json_object_array_get_idx(jp, j), F::kParamFields);
        }
    }
}

}  // namespace

// Builds a vector from each .json file that parses, is of kind message or status and has a
// readable .blob of the same name. Other files are passed over silently, so a test that needs
// vectors must check how many it got.
std::vector<Vector> messageVectors() {
    const std::string dir = vectorsDir();
    const std::vector<std::string> names = listDir(dir);
    std::vector<Vector> out;
    for (const std::string &file : names) {
        if (!endsWith(file, ".json"))
            continue;
        Vector v;
        v.name = file.substr(0, file.size() - 5);
        v.json = readFileBytes(dir + "/" + file);
        json_object *root = json_tokener_parse(v.json.c_str());
        if (root == nullptr)
            continue;
        v.kind = kindOf(root);
        json_object_put(root);
        if (v.kind != "message" && v.kind != "status")
            continue;
        bool ok = false;
        v.blob = readFileBytes(dir + "/" + v.name + ".blob", &ok);
        if (!ok)
            continue;
        // For msg-large the prefix is "msg-large.part-", which its full blob does not match. Parts
        // keep the order of listDir, and the tests take that position as the part number.
        const std::string prefix = v.name + ".part-";
        for (const std::string &p : names)
            if (p.compare(0, prefix.size(), prefix) == 0 && endsWith(p, ".blob"))
                v.parts.push_back(readFileBytes(dir + "/" + p));
        out.push_back(std::move(v));
    }
    return out;
}

std::string bytesOf(const blob_attr *root) {
    const std::vector<uint8_t> b = msgjson::rootBytes(root);
    return std::string(b.begin(), b.end());
}

const char *knownDecodeLoss(const std::string &name) {
    if (name == "msg-mgh-object")
        return "objects named \"Mgh\" are read as header tables: their names come back empty";
    return nullptr;
}

void expectMatchesJson(const msgjson::Document &doc, const std::string &json, bool namesLost) {
    json_object *root = json_tokener_parse(json.c_str());
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(doc.kind, msgjson::Kind::Message);
    expectRows(&doc.msg, root, kHeaderFields);
    json_object *objects = arrayMember(root, "objects");
    const uint32_t sub = static_cast<uint32_t>(numberOf(root, "SubOper"));
    EXPECT_EQ(doc.listFlavour(), help_msgFlavour(sub));
    // withFlavour hands the lambda a value whose type selects the object and parameter records.
    // When it returns false there is no such type, and the JSON may hold no objects. An ASSERT
    // inside the lambda leaves just the lambda, so root is still released.
    const bool any = withFlavour(sub, [&](auto flavour) {
        using F = decltype(flavour);
        ASSERT_TRUE(doc.hasList());
        expectObjects<F>(static_cast<typename F::Obj *>(doc.msg.ObjListHead), objects, namesLost);
    });
    if (!any) {
        EXPECT_EQ(lengthOf(objects), 0u);
    }
    json_object_put(root);
}

// Parts without the attribute add nothing, so one function serves a single blob and a split
// message, where the last part alone carries the size.
uint64_t announcedMsgSize(const std::vector<std::string> &parts) {
    uint64_t sum = 0;
    for (const std::string &bytes : parts) {
        msgjson::BlobPtr root = blobOf(bytes);
        if (!root)
            continue;
        blob_attr *attr;
        size_t rem;
        blobmsg_for_each_attr(attr, root.get(), rem) {
            if (blobmsg_type(attr) == BLOBMSG_TYPE_INT32 &&
                std::strcmp(blobmsg_name(attr), "MsgSize") == 0)
                sum += blobmsg_get_u32(attr);
        }
    }
    return sum;
}

// A failure is recorded here, yet the returned pointer is then empty, so callers still have to
// test it.
msgjson::BlobPtr blobOf(const std::string &bytes) {
    std::string err;
    msgjson::BlobPtr root =
        msgjson::blobFromBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), err);
    EXPECT_TRUE(root) << err;
    return root;
}

}  // namespace vyn::test
