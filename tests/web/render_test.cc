// The JSON text of a message: its layout line by line, the device block,
// escaping, the exact size of its block, and that json-c reads it back
// whatever the list holds; and the diagnostic print of a message.
#include <gtest/gtest.h>

#include <cstring>

#include <json-c/json.h>

#include "test_support.h"
#include "web_test_util.h"

namespace vyn::test {
namespace {

// Renders messages to JSON text and checks them in two ways: against the exact expected text, and
// by parsing the result with json-c. message builds the input from short descriptions, and render
// calls the library, records the size of the block and frees the text. parse, member and str then
// pick values out of the parsed tree. The exact text pins spacing and commas, while the parse
// shows that it is one valid JSON value. Messages are freed with help_delMsg and parsed roots with
// json_object_put. The last test leaves JSON behind and captures what the diagnostic printer
// writes.
struct Rendered {
    int32_t status = 0;
    std::string text;
    size_t block = 0;  // bytes allocated for it
};

// text is read just when the status is 0, because a failing call leaves the pointer as it was.
Rendered render(MsgHeader &msg) {
    Rendered r;
    char *text = nullptr;
    r.status = help_getJsonFormat(&msg, &text);
    if (r.status == 0) {
        // Has to be read straight after the call: it reports the latest allocation, and a later
        // one would replace the renderer's size.
        r.block = lastAllocSize();
        r.text = text;
        help_free(text, __FILE__, __LINE__);
    }
    return r;
}

// A value-flavour message from a compact description.
struct P {
    // The fields follow the argument order of help_addParamList. The signed 16-bit id and the
    // unsigned 32-bit flag let the tests reach -32768 and 0xffffffff.
    std::string name;
    int16_t id;
    std::string value;
    uint32_t flag;
};
// An empty params list is allowed and still renders an object, with an empty "Param" array.
struct O {
    std::string name;
    std::vector<P> params;
};

// Objects and parameters are added in the order given, which is also the order of the expected
// text. The numbers 1 to 4 passed for each object are filler and do not show up in the rendering.
MsgHeader message(const std::vector<O> &objects) {
    MsgHeader msg = newMessage(4);
    for (const O &o : objects) {
        ObjList *obj = help_addObjList(static_cast<ObjList *>(msg.ObjListHead), o.name.c_str(), 1, 2, 3, 4);
        for (const P &p : o.params)
            help_addParamList(obj, p.name.c_str(), p.id, p.value.c_str(), p.flag);
    }
    return msg;
}

json_object *parse(const std::string &text) {
    json_tokener *tok = json_tokener_new();
    json_object *root = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
    // json-c stops after the first complete value and calls that success, so the end position is
    // checked as well: "{} x" would parse but end at 3 of 4 bytes. The renderer's closing space
    // and newline count as consumed.
    const bool complete = json_tokener_get_error(tok) == json_tokener_success &&
                          json_tokener_get_parse_end(tok) == text.size();
    json_tokener_free(tok);
    if (!complete) {
        // What was parsed before the fault is released here, so a caller gets either a root it
        // must put or null.
        json_object_put(root);
        return nullptr;
    }
    return root;
}

json_object *member(json_object *obj, const char *name) {
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, name, &v) ? v : nullptr;
}

// Copies by length, so the bytes are compared exactly. json-c reports length 0 for values that are
// not strings, so a ParamId written without quotes would come back empty and fail.
std::string str(json_object *v) {
    return v ? std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v))) : "<none>";
}

const std::string kObjHead = "        {\n          \"ObjName\": \"";
const std::string kParamsOpen = "\", \n            \"Param\":[\n";
// Leaves out the closing brace, because its form depends on the position: "}," before another
// parameter and a plain "}" after the last. The flag is passed as hex digits without 0x, so 32 is
// given as "20".
std::string paramLines(const std::string &name, const std::string &id, const std::string &value,
                       const std::string &flag) {
    return "              {\n                \"ParamName\":\"" + name + "\", \n"
           "                \"ParamId\": \"" + id + "\",\n"
           "                \"ParamValue\": \"" + value + "\",\n"
           "                \"ParamFlag\": \"0x" + flag + "\"\n";
}

// The text is 10 characters long and the block 11, the extra byte being the NUL. The size has to
// be worked out before writing, and each layout test repeats this check.
TEST(Render, EmptyListIsTheTopOpeningAndClosing) {
    MsgHeader msg = message({});
    const Rendered r = render(msg);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "  {\n   } \n");
    EXPECT_EQ(r.block, r.text.size() + 1);
    // No list at all renders the same.
    MsgHeader none{};
    EXPECT_EQ(render(none).text, "  {\n   } \n");
    help_delMsg(&msg, 1);
}

// The lines to watch are the separators: objects end in "}," except the last, which has a space
// and no comma. An object without parameters keeps its empty array, ids are printed as signed
// decimals, and flags as lower-case hex without padding.
TEST(Render, LayoutLineByLine) {
    MsgHeader msg = message({{"Device.A.", {{"One", 1, "1", 0}, {"Two", -1, "2", 32}}},
                             {"Empty.", {}},
                             {"Device.", {{"Min", -32768, "", 0xffffffff}}}});
    const Rendered r = render(msg);
    EXPECT_EQ(r.text,
              "  {\n"
              "      \"Objects\": [\n" +
                  kObjHead + "Device.A." + kParamsOpen + paramLines("One", "1", "1", "0") +
                  "              },\n" + paramLines("Two", "-1", "2", "20") +
                  "              }\n"
                  "            ] \n"
                  "        },\n" +
                  kObjHead + "Empty." + kParamsOpen +
                  "            ] \n"
                  "        },\n" +
                  kObjHead + "Device." + kParamsOpen + paramLines("Min", "-32768", "", "ffffffff") +
                  "              }\n"
                  "            ] \n"
                  "        } \n"
                  "      ] \n"
                  "   } \n");
    EXPECT_EQ(r.block, r.text.size() + 1);
    help_delMsg(&msg, 1);
}

// An object named exactly "Device" turns into a wrapper wherever it stands in the list and is not
// counted as an array entry. In the row with a second Device at the end, "Device.A." is therefore
// still the last entry and takes no comma. Device alone gives no "Objects" array at all.
TEST(Render, TheDeviceObjectWrapsTheArrayAndHidesItsParameters) {
    const std::string inner = "      \"Objects\": [\n" + kObjHead + "Device.A." + kParamsOpen +
                              paramLines("One", "1", "1", "0") +
                              "              }\n            ] \n        } \n      ] \n";
    const std::string wrapped = "  {\n    \"Device\" : {\n" + inner + "    } \n   } \n";
    struct Case {
        const char *what;
        std::vector<O> objects;
        std::string text;
    };
    const O device{"Device", {{"Hidden", 1, "not shown", 0}}};
    const O a{"Device.A.", {{"One", 1, "1", 0}}};
    const Case cases[] = {
        {"Device first", {device, a}, wrapped},
        {"Device after the objects", {a, device}, wrapped},
        {"a second Device opens no second block", {device, a, device}, wrapped},
        {"Device alone", {device}, "  {\n    \"Device\" : {\n    } \n   } \n"},
        {"names that only look like it are objects", {{"device", {}}, {"Device ", {}}},
         "  {\n      \"Objects\": [\n" + kObjHead + "device" + kParamsOpen + "            ] \n        },\n" +
             kObjHead + "Device " + kParamsOpen + "            ] \n        } \n      ] \n   } \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MsgHeader msg = message(c.objects);
        const Rendered r = render(msg);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.block, r.text.size() + 1);
        json_object *root = parse(r.text);
        EXPECT_NE(root, nullptr) << "not one JSON text";
        json_object_put(root);
        help_delMsg(&msg, 1);
    }
}

TEST(Render, TextsAreEscapedAsJsonStringsAndReadBackUnchanged) {
    std::string all;  // every byte from 1 to 255
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    std::string escapedQuotes;
    for (int k = 0; k < 255; ++k)
        escapedQuotes += "\\\"";
    struct Case {
        std::string raw;
        std::string escaped;  // as it stands in the text
    };
    const Case cases[] = {
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash\\", "back\\\\slash\\\\"},
        {"tab\there\nnew\x01\x1f", "tab\\u0009here\\u000anew\\u0001\\u001f"},
        {"\x7f/\xc3\xa9\xe2\x82\xac", "\x7f/\xc3\xa9\xe2\x82\xac"},
        {"\"},{\"ParamName\":\"x", "\\\"},{\\\"ParamName\\\":\\\"x"},  // cannot break out
        {std::string(255, '"'), escapedQuotes},
        // at either end of the first 32 bytes, and just past them
        {"\"" + std::string(31, 'a'), "\\\"" + std::string(31, 'a')},
        {std::string(31, 'a') + "\x1f", std::string(31, 'a') + "\\u001f"},
        {std::string(32, 'a') + "\\", std::string(32, 'a') + "\\\\"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        const std::string &expected = c.escaped;
        MsgHeader msg = message({{c.raw, {{c.raw, 1, c.raw, 0}}}});
        const Rendered r = render(msg);
        EXPECT_NE(r.text.find("\"ObjName\": \"" + expected + "\", \n"), std::string::npos) << r.text;
        EXPECT_NE(r.text.find("\"ParamValue\": \"" + expected + "\",\n"), std::string::npos);
        EXPECT_EQ(r.block, r.text.size() + 1);
        json_object *root = parse(r.text);
        ASSERT_NE(root, nullptr) << r.text;
        json_object *obj = json_object_array_get_idx(member(root, "Objects"), 0);
        EXPECT_EQ(str(member(obj, "ObjName")), c.raw);
        json_object *param = json_object_array_get_idx(member(obj, "Param"), 0);
        EXPECT_EQ(str(member(param, "ParamName")), c.raw);
        EXPECT_EQ(str(member(param, "ParamValue")), c.raw);
        json_object_put(root);
        help_delMsg(&msg, 1);
    }
    // A value of every byte value, at its full width.
    std::string value = all + all + all + all.substr(0, 1023 - 3 * all.size());
    MsgHeader msg = message({{"all", {{"v", 0, value, 0}}}});
    const Rendered r = render(msg);
    EXPECT_EQ(r.block, r.text.size() + 1);
    json_object *root = parse(r.text);
    ASSERT_NE(root, nullptr);
    json_object *param = json_object_array_get_idx(
        member(json_object_array_get_idx(member(root, "Objects"), 0), "Param"), 0);
    EXPECT_EQ(str(member(param, "ParamValue")), value);
    json_object_put(root);
    help_delMsg(&msg, 1);
}

TEST(Render, BytesAfterATextsTerminatorAreNotItsOwn) {
    MsgHeader msg = message({{"x", {{"y", 0, "z", 0}}}});
    auto *obj = list_first_entry(&static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjList, ObjLink);
    auto *param = list_first_entry(&obj->ParamHead.ParamLink, ParamList, ParamLink);
    for (size_t len : {0u, 5u, 31u}) {
        SCOPED_TRACE(len);
        std::memset(param->ParamValue, '"', sizeof param->ParamValue);
        std::memset(param->ParamValue, 'v', len);
        param->ParamValue[len] = '\0';
        const Rendered r = render(msg);
        EXPECT_NE(r.text.find("\"ParamValue\": \"" + std::string(len, 'v') + "\",\n"), std::string::npos)
            << r.text;
        EXPECT_EQ(r.block, r.text.size() + 1);
    }
    help_delMsg(&msg, 1);
}

// The NULs are overwritten in the stored nodes themselves, reached as the first entry behind each
// list head. Filling the value with quotes joins both limits: 1023 characters are taken and 2046
// written, and measuring and writing must agree on that.
TEST(Render, FieldsWithoutTerminatorAreCutToTheirWidth) {
    MsgHeader msg = message({{"x", {{"y", 0, "z", 0}}}});
    auto *obj = list_first_entry(&static_cast<ObjList *>(msg.ObjListHead)->ObjLink, ObjList, ObjLink);
    auto *param = list_first_entry(&obj->ParamHead.ParamLink, ParamList, ParamLink);
    std::memset(obj->ObjName, 'o', sizeof obj->ObjName);
    std::memset(param->ParamName, 'n', sizeof param->ParamName);
    std::memset(param->ParamValue, '"', sizeof param->ParamValue);
    const Rendered r = render(msg);
    EXPECT_EQ(r.block, r.text.size() + 1);
    json_object *root = parse(r.text);
    ASSERT_NE(root, nullptr);
    json_object *o = json_object_array_get_idx(member(root, "Objects"), 0);
    json_object *p = json_object_array_get_idx(member(o, "Param"), 0);
    EXPECT_EQ(str(member(o, "ObjName")), std::string(255, 'o'));
    EXPECT_EQ(str(member(p, "ParamName")), std::string(255, 'n'));
    EXPECT_EQ(str(member(p, "ParamValue")), std::string(1023, '"'));
    json_object_put(root);
    help_delMsg(&msg, 1);
}

// With MsgSize at 0 the renderer cannot size its block from the header and has to measure the
// list. The last value follows from the running count: object 9999, parameter 9 gives 9999 * 10 +
// 9 = 99999.
TEST(Render, TenThousandObjectsWithAnySizeAnnouncedParseBack) {
    MsgHeader msg = newMessage(4);
    fillValueMessage(msg, 10000, 10);
    msg.MsgSize = 0;  // a message built here: nothing announced
    const Rendered r = render(msg);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.block, r.text.size() + 1);
    json_object *root = parse(r.text);
    ASSERT_NE(root, nullptr);
    json_object *objects = member(root, "Objects");
    ASSERT_EQ(json_object_array_length(objects), 10000u);
    json_object *last = json_object_array_get_idx(objects, 9999);
    EXPECT_EQ(str(member(last, "ObjName")), "Device.Sample.Object.9999.");
    json_object *p = json_object_array_get_idx(member(last, "Param"), 9);
    EXPECT_EQ(str(member(p, "ParamName")), "ParameterName00000000009");
    EXPECT_EQ(str(member(p, "ParamValue")), "value-0000099999");
    EXPECT_EQ(str(member(p, "ParamId")), "9");
    json_object_put(root);
    help_delMsg(&msg, 1);
}

// ObjListHead points to a different list type for each flavour, so the renderer has to pick the
// type from the message before walking it. Ids come out as "0" in both, and the flag 0x10 as "10".
TEST(Render, OtherFlavoursRenderTheirNamesValuesAndFlagsWithIdZero) {
    MsgHeader attr = newMessage(0x8);
    ObjAttrList *ao = help_addObjAttrList(static_cast<ObjAttrList *>(attr.ObjListHead), "Attr.", "w", 1);
    help_addParamAttrList(ao, "P", "r", "w", "vv", "val", 1, 2, 3, 4, 0x10);
    MsgHeader acs = newMessage(0x10);
    ObjACSList *co = help_addAcsObjList(static_cast<ObjACSList *>(acs.ObjListHead), "Acs.", 1, 2);
    help_addAcsParamList(co, "P", "val", 0x10);
    for (MsgHeader *msg : {&attr, &acs}) {
        const Rendered r = render(*msg);
        EXPECT_NE(r.text.find(paramLines("P", "0", "val", "10")), std::string::npos) << r.text;
        json_object *root = parse(r.text);
        EXPECT_NE(root, nullptr);
        json_object_put(root);
        help_delMsg(msg, 1);
    }
}

TEST(Render, NoBlockIsMinus212WithTheResultUntouchedAndNothingLogged) {
    MsgHeader msg = message({{"A.", {{"p", 1, "v", 0}}}});
    char sentinel = 0;
    // Pointing text at a local makes any write to it visible, a null included.
    char *text = &sentinel;
    SyslogCapture log;
    {
        // The failure is limited to this scope, so the message can be freed normally later. Null
        // arguments give the same -212, so the code alone does not tell the two causes apart.
        AllocFailure fail = AllocFailure::all();
        EXPECT_EQ(help_getJsonFormat(&msg, &text), -212);
    }
    EXPECT_EQ(text, &sentinel);
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(help_getJsonFormat(nullptr, &text), -212);
    EXPECT_EQ(help_getJsonFormat(&msg, nullptr), -212);
    EXPECT_EQ(text, &sentinel);
    help_delMsg(&msg, 1);
}

// ReservdFlag is widened with its sign and printed as unsigned 64-bit, so -1 shows as 2^64 - 1,
// while MainOper stays at 2^32 - 1. SubOper is the 4 given to newMessage. The header text is
// pinned exactly; for the objects it is enough that their names reach standard output.
TEST(PrintMsg, HeaderOnStandardErrorObjectsThroughTheObjectPrinter) {
    MsgHeader msg = message({{"A.B.", {{"Enable", 1, "1", 0}}}});
    msg.MainOper = 4294967295u;
    msg.Owner = 0;
    msg.ReservdFlag = -1;
    msg.MsgSize = 123;  // not printed
    // Both descriptors are captured before the call, so that header and objects can be checked
    // apart.
    FdCapture err(2);
    FdCapture out(1);
    const int result = help_printMsg(&msg);
    const std::string printedOut = out.text();
    const std::string printedErr = err.text();
    EXPECT_GE(result, 0);
    EXPECT_EQ(printedErr,
              "{\n \t \"MsgHeader\":{\n"
              "\t\t \"MainOper\":4294967295,\n"
              "\t\t \"SubOper\":4,\n"
              "\t\t \"Owner\":0,\n"
              "\t\t \"ReservdFlag\":18446744073709551615\n"
              "\t },\n"
              " }\n");
    EXPECT_NE(printedOut.find("A.B."), std::string::npos);
    EXPECT_NE(printedOut.find("Enable"), std::string::npos);
    // A null message gives EOF, which is negative, so a result of at least 0 tells success from
    // refusal.
    EXPECT_EQ(help_printMsg(nullptr), EOF);
    help_delMsg(&msg, 1);
}

}  // namespace
}  // namespace vyn::test
