// The JSON renderer. The layout is described once, as a walk over the list
// that emits literals, texts and numbers into a sink; it runs twice, first
// into a sink that only counts the text's length, then into one that writes
// the text into a block of exactly that size. Literals are copied whole,
// texts in runs between the bytes that need an escape, integers through the
// digit-pair writer.
#include "json/render.h"

#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "codec/flavour.h"
#include "internal/number_text.h"
#include "internal/text.h"

namespace vyn::json {
namespace {

using namespace std::string_view_literals;

// Every line of the layout with its indentation; a record's text or number
// goes between two literals. Lines that follow one another are joined.
constexpr std::string_view kTopOpen = "  {\n"sv;
constexpr std::string_view kDeviceOpen = "    \"Device\" : {\n"sv;
constexpr std::string_view kObjectsOpen = "      \"Objects\": [\n"sv;
constexpr std::string_view kObjectSeparator = "        },\n"sv;
constexpr std::string_view kObjectOpen = "        {\n          \"ObjName\": \""sv;
constexpr std::string_view kParamsOpen = "\", \n            \"Param\":[\n"sv;
constexpr std::string_view kFirstParamOpen = "              {\n                \"ParamName\":\""sv;
constexpr std::string_view kNextParamOpen =
    "              },\n              {\n                \"ParamName\":\""sv;
constexpr std::string_view kParamId = "\", \n                \"ParamId\": \""sv;
constexpr std::string_view kParamValue = "\",\n                \"ParamValue\": \""sv;
constexpr std::string_view kParamFlag = "\",\n                \"ParamFlag\": \"0x"sv;
constexpr std::string_view kParamEnd = "\"\n"sv;
constexpr std::string_view kLastParamClose = "              }\n"sv;
constexpr std::string_view kParamsClose = "            ] \n"sv;
constexpr std::string_view kLastObjectClose = "        } \n"sv;
constexpr std::string_view kObjectsClose = "      ] \n"sv;
constexpr std::string_view kDeviceClose = "    } \n"sv;
constexpr std::string_view kTopClose = "   } \n"sv;

// The object whose name opens the device block instead of being listed.
constexpr char kDeviceName[] = "Device";

// Extra bytes a byte takes in a JSON string: 1 for '"' and '\', 5 for the
// control bytes written as \u00xx, 0 for every other byte.
constexpr std::array<uint8_t, 256> kEscapeExtra = [] {
    std::array<uint8_t, 256> t{};
    for (size_t c = 0; c < 0x20; ++c)
        t[c] = 5;
    t['"'] = 1;
    t['\\'] = 1;
    return t;
}();

// True when one of the 8 bytes of w needs an escape (below 0x20, '"' or '\').
// Exact as to whether there is one; which one is left to the byte loop.
inline bool wordNeedsEscape(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;
    return (below | hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'))) != 0;
}

// Where the first byte that needs an escape might be: every byte before the
// result is plain. Whole words are tested first.
inline size_t plainPrefix(const char *s, size_t len) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (wordNeedsEscape(w))
            break;
    }
    return i;
}

// A text field as the renderer inserts it: up to its terminator, at most
// its width less one byte (a caller's own record may lack the terminator).
struct Text {
    const char *data;
    size_t len;
};

// True when a byte of the text needs an escape. A text of up to 32 bytes,
// as most names and values are, is tested in one go: it lies in a record
// field of at least 256 bytes, whose first 32 fieldTextLen reads whole too.
inline bool needsEscape(Text t) {
#if defined(__SSE2__)
    if (t.len <= 32) {
        const __m128i control = _mm_set1_epi8(0x1f);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const auto hits = [&](const char *at) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
            const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(b, control), b),
                                             _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)));
            return static_cast<uint32_t>(_mm_movemask_epi8(hit));
        };
        const uint32_t within = t.len == 32 ? ~0u : (1u << t.len) - 1;
        return ((hits(t.data) | (hits(t.data + 16) << 16)) & within) != 0;
    }
#endif
    for (size_t i = plainPrefix(t.data, t.len); i < t.len; ++i)
        if (kEscapeExtra[static_cast<unsigned char>(t.data[i])] != 0)
            return true;
    return false;
}

template <size_t N>
Text textOf(const char (&field)[N]) {
    const size_t len = fieldTextLen<N>(field);
    return {field, len < N - 1 ? len : N - 1};
}

// The first walk: the length of the text, counted as the second walk will
// write it.
class Measure {
  public:
    void literal(std::string_view s) { len_ += s.size(); }
    void text(Text t) {
        len_ += t.len;
        if (!needsEscape(t))
            return;
        escapes_ = true;
        for (size_t i = plainPrefix(t.data, t.len); i < t.len; ++i)
            len_ += kEscapeExtra[static_cast<unsigned char>(t.data[i])];
    }
    void decimal(int32_t v) { len_ += decimalLength(v); }
    void hex(uint32_t v) { len_ += hexLength(v); }

    size_t size() const { return len_; }
    // False when no text needs an escape: the writer then copies them whole.
    bool escapes() const { return escapes_; }

  private:
    size_t len_ = 0;
    bool escapes_ = false;
};

// The second walk: the text written into its block, [p, end). Every write
// is bounded by the block's end, so that a list which changed between the
// walks cannot make it write past it: it then stops and is incomplete.
class Writer {
  public:
    Writer(char *p, char *end, bool escapes) : p_(p), end_(end), escapes_(escapes) {}

    void literal(std::string_view s) {
        if (!room(s.size()))
            return;
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void text(Text t) {
        if (!escapes_ || !needsEscape(t)) {
            if (!room(t.len))
                return;
            std::memcpy(p_, t.data, t.len);
            p_ += t.len;
            return;
        }
        const size_t plain = plainPrefix(t.data, t.len);
        size_t escaped = t.len;
        for (size_t i = plain; i < t.len; ++i)
            escaped += kEscapeExtra[static_cast<unsigned char>(t.data[i])];
        if (!room(escaped))
            return;
        size_t run = 0;
        for (size_t i = plain; i < t.len; ++i) {
            const unsigned char c = static_cast<unsigned char>(t.data[i]);
            if (kEscapeExtra[c] == 0)
                continue;
            std::memcpy(p_, t.data + run, i - run);
            p_ += i - run;
            run = i + 1;
            *p_++ = '\\';
            if (c >= 0x20) {
                *p_++ = static_cast<char>(c);
            } else {
                static constexpr char kHex[] = "0123456789abcdef";
                std::memcpy(p_, "u00", 3);
                p_[3] = kHex[c >> 4];
                p_[4] = kHex[c & 15];
                p_ += 5;
            }
        }
        std::memcpy(p_, t.data + run, t.len - run);
        p_ += t.len - run;
    }
    void decimal(int32_t v) {
        if (room(decimalLength(v)))
            p_ = writeDecimal(p_, v);
    }
    void hex(uint32_t v) {
        if (room(hexLength(v)))
            p_ = writeHex(p_, v);
    }

    // True when the text filled its block exactly.
    bool complete() const { return !failed_ && p_ == end_; }

  private:
    bool room(size_t n) {
        if (!failed_ && static_cast<size_t>(end_ - p_) >= n)
            return true;
        failed_ = true;
        return false;
    }

    char *p_;
    char *end_;
    bool escapes_;
    bool failed_ = false;
};

bool isDevice(const char (&name)[HELP_NAME_LEN]) {
    return std::memcmp(name, kDeviceName, sizeof kDeviceName) == 0;
}

template <class F>
int32_t paramIdOf(const typename F::Param &p) {
    if constexpr (std::is_same_v<F, ValueFlavour>)
        return p.ParamId;
    else
        return 0;  // only the value flavour has an id
}

// The objects array of the list, Device objects left out; true when the
// list holds an object named Device.
template <class F, class Sink>
bool renderObjects(Sink &out, typename F::Obj *head) {
    bool device = false;
    bool objectsOpen = false;
    bool objectOpen = false;
    forEachObject<F>(head, [&](typename F::Obj *obj) {
        if (isDevice(obj->ObjName)) {
            device = true;
            return;
        }
        if (!objectsOpen) {
            out.literal(kObjectsOpen);
            objectsOpen = true;
        }
        if (objectOpen)
            out.literal(kObjectSeparator);
        out.literal(kObjectOpen);
        out.text(textOf(obj->ObjName));
        out.literal(kParamsOpen);
        bool first = true;
        forEachParam<F>(obj, [&](typename F::Param *p) {
            out.literal(first ? kFirstParamOpen : kNextParamOpen);
            first = false;
            out.text(textOf(p->ParamName));
            out.literal(kParamId);
            out.decimal(paramIdOf<F>(*p));
            out.literal(kParamValue);
            out.text(textOf(p->ParamValue));
            out.literal(kParamFlag);
            out.hex(p->ParamFlag);
            out.literal(kParamEnd);
        });
        objectOpen = true;
        if (!first)
            out.literal(kLastParamClose);
        out.literal(kParamsClose);
    });
    if (objectOpen)
        out.literal(kLastObjectClose);
    if (objectsOpen)
        out.literal(kObjectsClose);
    return device;
}

// Runs the walk over the list in the flavour SubOper selects (value when it
// selects none).
template <class Sink>
bool renderList(Sink &out, const MsgHeader &msg) {
    if (msg.ObjListHead == nullptr)
        return false;
    bool device = false;
    const bool walked = withFlavour(msg.SubOper, [&](auto flavour) {
        using F = decltype(flavour);
        device = renderObjects<F>(out, static_cast<typename F::Obj *>(msg.ObjListHead));
    });
    if (!walked)
        device = renderObjects<ValueFlavour>(out, static_cast<ObjList *>(msg.ObjListHead));
    return device;
}

}  // namespace

char *renderMessage(const MsgHeader &msg) {
    // Two walks over the list: the first measures the text, the second
    // writes it into one block of exactly its size. A call then takes one
    // block and no other memory, so that its memory, given back, serves
    // the next call as it is (a text written into blocks as it grows, then
    // copied whole, held it twice, and an allocator that gives back its
    // top beyond twice its largest block gave it back to the system after
    // every call). The device block, when there is one, encloses the
    // objects array wherever the Device object stands in the list, so the
    // text is always one JSON object: the first walk finds it.
    Measure measured;
    const bool device = renderList(measured, msg);
    const size_t size = kTopOpen.size() + kTopClose.size() +
                        (device ? kDeviceOpen.size() + kDeviceClose.size() : 0) + measured.size();
    if (size < measured.size() || size + 1 == 0)
        return nullptr;
    auto *text = static_cast<char *>(help_calloc(1, size + 1, "vyn_framework", __LINE__));
    if (text == nullptr)
        return nullptr;
    Writer out(text, text + size, measured.escapes());
    out.literal(kTopOpen);
    if (device)
        out.literal(kDeviceOpen);
    renderList(out, msg);
    if (device)
        out.literal(kDeviceClose);
    out.literal(kTopClose);
    if (!out.complete()) {
        std::free(text);
        return nullptr;
    }
    // The block is zero-filled: the byte after the text is its terminator.
    return text;
}

int printMessage(const MsgHeader &msg) {
    std::fputs("{\n", stderr);
    std::fputs(" \t \"MsgHeader\":{\n", stderr);
    std::fprintf(stderr, "\t\t \"MainOper\":%ju,\n", static_cast<uintmax_t>(msg.MainOper));
    std::fprintf(stderr, "\t\t \"SubOper\":%ju,\n", static_cast<uintmax_t>(msg.SubOper));
    std::fprintf(stderr, "\t\t \"Owner\":%ju,\n", static_cast<uintmax_t>(msg.Owner));
    // A signed word converted as a signed value: -1 is 2^64 - 1.
    std::fprintf(stderr, "\t\t \"ReservdFlag\":%ju\n",
                 static_cast<uintmax_t>(static_cast<intmax_t>(msg.ReservdFlag)));
    std::fputs("\t },\n", stderr);
    help_printObj(msg.ObjListHead, msg.SubOper);
    return std::fputs(" }\n", stderr);
}

}  // namespace vyn::json
