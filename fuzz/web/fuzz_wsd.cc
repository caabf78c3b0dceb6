// Fuzzes help_blobToWsdData, and the JSON text of what it decodes.
// Guarantees checked on any input: no read outside the input, result 0,
// the decoder's counters back at 0, a value-flavour list with every text
// terminated within its field, the action a byte; the decoded record stable
// (encoded with help_WsdDataToBlob and decoded again it gives the same
// values and the same bytes); and its JSON text exactly as long as its
// block, one JSON value that json-c reads, with the records' names and
// values as its strings.
#include <json-c/json.h>

#include "fuzz_support.h"
#include "test_support.h"

using namespace vyn::fuzz;

namespace {

// Objects and parameters of a value-flavour list, texts checked.
struct Snapshot {
    uint32_t words[4];
    uint32_t values[4];
    std::vector<std::tuple<std::string, uint16_t, uint16_t, uint32_t, uint32_t>> objects;
    std::vector<std::tuple<size_t, std::string, std::string, int16_t, uint32_t>> params;
    bool operator==(const Snapshot &o) const {
        return std::memcmp(words, o.words, sizeof words) == 0 &&
               std::memcmp(values, o.values, sizeof values) == 0 && objects == o.objects &&
               params == o.params;
    }
};

Snapshot snapshot(const WsdData &d) {
    Snapshot s{{d.Msg.MainOper, d.Msg.SubOper, d.Msg.Owner, static_cast<uint32_t>(d.Msg.ReservdFlag)},
               {d.WsProtoId, d.Action, d.Timer, d.Instance}, {}, {}};
    check(help_msgFlavour(d.Msg.SubOper) == HELP_FLAVOUR_VALUE);
    check(d.Action <= 0xff);
    ObjList *o;
    ParamList *p;
    list_for_each_entry(o, &static_cast<ObjList *>(d.Msg.ObjListHead)->ObjLink, ObjLink) {
        checkText(o->ObjName);
        s.objects.emplace_back(o->ObjName, o->Sid, o->Oid, o->ObjOper, o->ObjFlag);
        list_for_each_entry(p, &o->ParamHead.ParamLink, ParamLink) {
            checkText(p->ParamName);
            checkText(p->ParamValue);
            s.params.emplace_back(s.objects.size(), p->ParamName, p->ParamValue, p->ParamId, p->ParamFlag);
        }
    }
    return s;
}

WsdData decode(blob_attr *root) {
    WsdData d{};
    check(help_blobToWsdData(root, &d) == 0);
    check(nMsgHeaderCount == 0 && nObjParamCount == 0);
    check(d.Msg.ObjListHead != nullptr);
    return d;
}

std::vector<uint8_t> encode(WsdData &d) {
    blob_buf buf{};
    check(help_WsdDataToBlob(&buf, &d) == 0);
    std::vector<uint8_t> out = bytesOf(buf);
    blob_buf_free(&buf);
    return out;
}

json_object *member(json_object *obj, const char *name) {
    json_object *v = nullptr;
    check(json_object_object_get_ex(obj, name, &v));
    return v;
}

bool sameString(json_object *v, const std::string &text) {
    return json_object_is_type(v, json_type_string) &&
           static_cast<size_t>(json_object_get_string_len(v)) == text.size() &&
           std::memcmp(json_object_get_string(v), text.data(), text.size()) == 0;
}

// The JSON text of the decoded message, read back with json-c.
void checkRendered(WsdData &d, const Snapshot &s) {
    char *text = nullptr;
    check(help_getJsonFormat(&d.Msg, &text) == 0);
    const size_t len = std::strlen(text);
    check(vyn::test::lastAllocSize() == len + 1);
    // One reader for the whole run, reset for each text.
    static json_tokener *const tok = json_tokener_new();
    json_tokener_reset(tok);
    json_object *root = json_tokener_parse_ex(tok, text, static_cast<int>(len));
    check(root != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
          json_tokener_get_parse_end(tok) == len);
    // The objects not named exactly "Device", in order, with their parameters.
    json_object *holder = root;
    json_object *device = nullptr;
    if (json_object_object_get_ex(root, "Device", &device))
        holder = device;
    json_object *objects = nullptr;
    json_object_object_get_ex(holder, "Objects", &objects);
    size_t listed = 0;
    size_t paramIndex = 0;
    for (size_t i = 0; i < s.objects.size(); ++i) {
        const std::string &name = std::get<0>(s.objects[i]);
        const bool isDevice = name == "Device";
        check(!isDevice || device != nullptr);
        json_object *obj = isDevice ? nullptr : json_object_array_get_idx(objects, listed++);
        check(isDevice || sameString(member(obj, "ObjName"), name));
        size_t j = 0;
        for (; paramIndex < s.params.size() && std::get<0>(s.params[paramIndex]) == i + 1; ++paramIndex, ++j) {
            if (isDevice)
                continue;
            json_object *param = json_object_array_get_idx(member(obj, "Param"), j);
            check(sameString(member(param, "ParamName"), std::get<1>(s.params[paramIndex])));
            check(sameString(member(param, "ParamValue"), std::get<2>(s.params[paramIndex])));
            check(sameString(member(param, "ParamId"), std::to_string(std::get<3>(s.params[paramIndex]))));
        }
    }
    check(listed == (objects ? json_object_array_length(objects) : 0));
    json_object_put(root);
    std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > VYN_FUZZ_MAX_LEN)
        return 0;
    blob_attr *root = rootOf(data, size);
    WsdData first = decode(root);
    std::free(root);
    const Snapshot s1 = snapshot(first);
    checkRendered(first, s1);

    std::vector<uint8_t> once = encode(first);
    WsdData second = decode(reinterpret_cast<blob_attr *>(once.data()));
    check(snapshot(second) == s1);
    check(encode(second) == once);

    help_delMsg(&first.Msg, 1);
    help_delMsg(&second.Msg, 1);
    return 0;
}
