// The struct mapping. Every type code is one row of kTypeOps: the width of
// its member and how it parses, renders and renders in place, so that the
// three conversions cannot treat a type differently by accident.
#include "mapping/struct_map.h"

#include <strings.h>

#include <array>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "codec/flavour.h"
#include "internal/no_function_check.h"
#include "internal/status.h"
#include "internal/text.h"
#include "libhelper.h"

namespace vyn::mapping {
namespace {

constexpr const char kMaskPrefix[] = "xParamMap";
constexpr size_t kMaskPrefixLen = sizeof kMaskPrefix - 1;
constexpr int kLastPresenceBit = 31;
// Rendered texts hold at most this many bytes with their terminator.
constexpr size_t kTextSize = HELP_VALUE_LEN;

// How a matching entry takes a parameter's text (the search for an entry of
// a parameter ends at the first Store).
enum class Parse : uint8_t { Store, Enum, Pass };
// What help_structToObjlistConv appends for an entry whose bit is set.
enum class Render : uint8_t { Text, Enum, Empty, Skip };

using StoreFn = void (*)(char *member, size_t width, const char *text, size_t len);
using FormatFn = void (*)(const char *member, size_t width, char *out, size_t outSize);

struct TypeOps {
    uint8_t width;     // bytes of the member; 0 for the string (its width comes from the map)
    Parse parse;
    Render render;
    StoreFn store;     // Parse::Store
    FormatFn format;   // Render::Text, and help_structToObjlistMapping; nullptr: left unchanged
};

// Decimal text as strtoll reads it (leading blanks, a sign, digits; out of
// range saturates), its low bits kept in the member.
template <class T>
void storeInteger(char *member, size_t, const char *text, size_t) {
    const long long v = std::strtoll(text, nullptr, 10);
    const auto bits = static_cast<std::make_unsigned_t<T>>(static_cast<unsigned long long>(v));
    std::memcpy(member, &bits, sizeof bits);
}

void storeFloat(char *member, size_t, const char *text, size_t) {
    const double d = std::strtod(text, nullptr);
    float f;
    // Narrowing a double beyond the float range is undefined in C++; the
    // float takes the infinity IEEE narrowing gives.
    if (__builtin_isnan(d))  // std::isnan would be an exported instance
        f = std::numeric_limits<float>::quiet_NaN();
    else if (d > FLT_MAX)
        f = std::numeric_limits<float>::infinity();
    else if (d < -FLT_MAX)
        f = -std::numeric_limits<float>::infinity();
    else
        f = static_cast<float>(d);
    std::memcpy(member, &f, sizeof f);
}

void storeBool(char *member, size_t, const char *text, size_t) {
    member[0] = strcasecmp(text, "true") == 0 ? 1 : 0;
}

void storeText(char *member, size_t width, const char *text, size_t len) {
    copyText(member, width, text, len);
}

template <class T>
T readMember(const char *member) {
    T v;
    std::memcpy(&v, member, sizeof v);
    return v;
}

template <class T>
void formatNumber(const char *member, size_t, char *out, size_t outSize) {
    const T v = readMember<T>(member);
    if constexpr (std::is_same_v<T, float>)
        std::snprintf(out, outSize, "%f", static_cast<double>(v));
    else if constexpr (std::is_signed_v<T>)
        std::snprintf(out, outSize, "%lld", static_cast<long long>(v));
    else
        std::snprintf(out, outSize, "%llu", static_cast<unsigned long long>(v));
}

// The byte itself as a one-character text; a zero byte is the empty text.
void formatChar(const char *member, size_t, char *out, size_t) {
    out[0] = member[0];
    out[1] = '\0';
}

void formatBool(const char *member, size_t, char *out, size_t outSize) {
    std::snprintf(out, outSize, "%u", static_cast<unsigned>(static_cast<uint8_t>(member[0])));
}

// The member is the caller's: its width is what the map says, and the
// record may end right after the terminator.
void formatText(const char *member, size_t width, char *out, size_t outSize) {
    copyCallerText(out, outSize, member, width);
}

constexpr std::array<TypeOps, PARAM_TYPE_STRING + 1> kTypeOps{{
    /* PARAM_TYPE_NONE   */ {0, Parse::Pass, Render::Empty, nullptr, nullptr},
    /* PARAM_TYPE_UINT   */ {4, Parse::Store, Render::Text, storeInteger<uint32_t>, formatNumber<uint32_t>},
    /* PARAM_TYPE_INT    */ {4, Parse::Store, Render::Text, storeInteger<int32_t>, formatNumber<int32_t>},
    /* PARAM_TYPE_USHORT */ {2, Parse::Store, Render::Text, storeInteger<uint16_t>, formatNumber<uint16_t>},
    /* PARAM_TYPE_SHORT  */ {2, Parse::Store, Render::Text, storeInteger<int16_t>, formatNumber<int16_t>},
    /* PARAM_TYPE_ULONG  */ {4, Parse::Store, Render::Text, storeInteger<uint32_t>, formatNumber<uint32_t>},
    /* PARAM_TYPE_LONG   */ {4, Parse::Store, Render::Text, storeInteger<int32_t>, formatNumber<int32_t>},
    /* PARAM_TYPE_UCHAR  */ {1, Parse::Store, Render::Text, storeInteger<uint8_t>, formatChar},
    /* PARAM_TYPE_CHAR   */ {1, Parse::Store, Render::Text, storeInteger<uint8_t>, formatChar},
    /* PARAM_TYPE_FLOAT  */ {4, Parse::Store, Render::Text, storeFloat, formatNumber<float>},
    /* PARAM_TYPE_BOOL   */ {1, Parse::Store, Render::Text, storeBool, formatBool},
    // In place, an enumeration is rendered as its integer, not through its table.
    /* PARAM_TYPE_ENUM   */ {4, Parse::Enum, Render::Enum, nullptr, formatNumber<int32_t>},
    /* PARAM_TYPE_SKIP   */ {0, Parse::Pass, Render::Skip, nullptr, nullptr},
    /* PARAM_TYPE_STRING */ {0, Parse::Store, Render::Text, storeText, formatText},
}};
static_assert(sizeof(float) == 4 && sizeof(int32_t) == 4, "member widths");

// The calls through the table: typed by the table's own initialisers, so the
// function-pointer check is left out here (see internal/no_function_check.h).

VYN_NO_FUNCTION_CHECK void store(const TypeOps &ops, char *member, size_t width, const char *text,
                                 size_t len) {
    ops.store(member, width, text, len);
}

VYN_NO_FUNCTION_CHECK void format(const TypeOps &ops, const char *member, size_t width, char *out,
                                  size_t outSize) {
    ops.format(member, width, out, outSize);
}


// Codes above the table are skipped entries.
const TypeOps &opsOf(uint32_t type) {
    return kTypeOps[type < kTypeOps.size() ? type : PARAM_TYPE_SKIP];
}

size_t memberWidth(const ParamMap &entry, const TypeOps &ops) {
    if (ops.width != 0)
        return ops.width;
    return entry.MapEnumCount > 0 ? static_cast<size_t>(entry.MapEnumCount) : HELP_VALUE_LEN;
}

char *memberOf(void *rec, const ParamMap &entry) {
    return static_cast<char *>(rec) + entry.MapOffset;
}
const char *memberOf(const void *rec, const ParamMap &entry) {
    return static_cast<const char *>(rec) + entry.MapOffset;
}

// The presence bit of entry, or -1 when its number lies outside 0..31 (no
// bit: shifting by it would be undefined).
int presenceBit(const ParamMap *map, const ParamMap &entry) {
    const int64_t p = static_cast<int64_t>(entry.MapIndex) - map[0].MapIndex + 1;
    return p >= 0 && p <= kLastPresenceBit ? static_cast<int>(p) : -1;
}

const ParamMap *maskEntry(const ParamMap *map, int32_t count) {
    for (int32_t i = 0; i < count; ++i)
        if (std::memcmp(map[i].MapName, kMaskPrefix, kMaskPrefixLen) == 0)
            return &map[i];
    return nullptr;
}

// A parameter record's text field as a terminated string: the field itself
// when it holds its terminator, else a cut copy in scratch. Scanned as the
// other walks over the records scan their fields (fieldTextLen).
template <size_t N>
const char *terminated(const char (&field)[N], char (&scratch)[N], size_t &len) {
    len = fieldTextLen<N>(field);
    if (len < N)
        return field;
    copyText(scratch, field, N);
    len = N - 1;
    return scratch;
}

// An entry matches a parameter when its MapName begins with the ParamName.
bool matches(const ParamMap &entry, const char *name, size_t nameLen) {
    return boundedLen(entry.MapName, sizeof entry.MapName) >= nameLen &&
           std::memcmp(entry.MapName, name, nameLen) == 0;
}

}  // namespace

int32_t enumLookup(const EnumMap *table, int32_t count, char *text, int32_t *value, int32_t mode) {
    // A map entry may name no table; its lookups find nothing. Nothing is
    // read (text included) before the count says there is a table to read.
    if ((mode != ENUM_MAP_BY_NAME && mode != ENUM_MAP_BY_VALUE) || table == nullptr || count <= 0)
        return kFailed;
    const size_t textLen = mode == ENUM_MAP_BY_NAME ? std::strlen(text) : 0;
    for (int32_t i = 0; i < count; ++i) {
        const EnumMap &e = table[i];
        if (mode == ENUM_MAP_BY_NAME) {
            // A name filled to the brim counts as its first 255 bytes, as
            // everywhere texts are cut to their field less one.
            if (boundedLen(e.EnumName, sizeof e.EnumName - 1) == textLen &&
                std::memcmp(e.EnumName, text, textLen) == 0) {
                *value = e.EnumValue;
                return kOk;
            }
        } else if (e.EnumValue == *value) {
            copyText(text, sizeof e.EnumName, e.EnumName, sizeof e.EnumName);
            return kOk;
        }
    }
    return kFailed;
}

int objectToRecord(const ObjList &obj, void *rec, const ParamMap *map, int32_t count) {
    const ParamMap *mask = maskEntry(map, count);
    if (mask == nullptr || mask->MapOffset == 0)
        return kOk;
    uint32_t present = 0;
    int status = kOk;
    forEachParam<ValueFlavour>(const_cast<ObjList *>(&obj), [&](ParamList *param) {
        char nameScratch[HELP_NAME_LEN];
        char valueScratch[HELP_VALUE_LEN];
        size_t nameLen = 0;
        size_t valueLen = 0;
        const char *name = terminated(param->ParamName, nameScratch, nameLen);
        const char *value = terminated(param->ParamValue, valueScratch, valueLen);
        for (int32_t i = 0; i < count; ++i) {
            const ParamMap &entry = map[i];
            if (!matches(entry, name, nameLen))
                continue;
            const TypeOps &ops = opsOf(entry.MapType);
            const int bit = presenceBit(map, entry);
            if (ops.parse == Parse::Pass || bit < 0)
                continue;
            if (ops.parse == Parse::Enum) {
                int32_t v = 0;
                if (enumLookup(entry.MapEnumTable, entry.MapEnumCount, const_cast<char *>(value), &v,
                               ENUM_MAP_BY_NAME) != kOk) {
                    HELP_LOG(ERROR,
                             "libvynhelper{%s, %d}:Failed to identify corresponding int value for enum str [%s]\n",
                             "help_objlistToStructConv", __LINE__, value);
                    status = kFailed;
                    return false;
                }
                std::memcpy(memberOf(rec, entry), &v, sizeof v);
                continue;  // an enumeration sets no bit; later entries may match too
            }
            store(ops, memberOf(rec, entry), memberWidth(entry, ops), value, valueLen);
            present |= 1u << bit;
            break;
        }
        return true;
    });
    if (status == kOk)
        std::memcpy(memberOf(rec, *mask), &present, sizeof present);
    return status;
}

int recordToObject(ObjList &obj, const void *rec, const ParamMap *map, int32_t count) {
    const ParamMap *mask = maskEntry(map, count);
    if (mask == nullptr || mask->MapOffset == 0)
        return kFailed;
    const uint32_t present = readMember<uint32_t>(memberOf(rec, *mask));
    for (int32_t i = 0; i < count; ++i) {
        const ParamMap &entry = map[i];
        char text[kTextSize] = "";
        const int bit = presenceBit(map, entry);
        if (bit < 0 || (present & (1u << bit)) == 0)
            continue;
        const TypeOps &ops = opsOf(entry.MapType);
        switch (ops.render) {
            case Render::Skip:
                continue;
            case Render::Empty:
                break;
            case Render::Text:
                format(ops, memberOf(rec, entry), memberWidth(entry, ops), text, sizeof text);
                break;
            case Render::Enum: {
                int32_t v = readMember<int32_t>(memberOf(rec, entry));
                if (enumLookup(entry.MapEnumTable, entry.MapEnumCount, text, &v, ENUM_MAP_BY_VALUE) != kOk) {
                    HELP_LOG(ERROR,
                             "libvynhelper{%s, %d}:Failed to identify corresponding string value for enum int [%d]\n",
                             "help_structToObjlistConv", __LINE__, v);
                    return kFailed;
                }
                break;
            }
        }
        char name[HELP_NAME_LEN];
        copyText(name, entry.MapName, sizeof entry.MapName);
        help_addParamList(&obj, name, 0, text, 0);
    }
    return kOk;
}

int recordIntoObject(ObjList &obj, const void *rec, const ParamMap *map, int32_t count,
                     const char *caller) {
    // Every position is checked before anything is read through one: a
    // ParamId may come from a peer, and a call refused halfway would leave
    // some values rewritten and others not.
    const int64_t first = count > 0 ? map[0].MapIndex : 0;  // no entry is read without a count
    int status = kOk;
    forEachParam<ValueFlavour>(&obj, [&](ParamList *param) {
        const int64_t pos = static_cast<int64_t>(param->ParamId) - first;
        if (status == kOk && (pos < 0 || pos >= count)) {
            HELP_LOG(ERROR,
                     "libvynhelper{%s, %d}:ParamId %d selects position %lld, outside the %d map entries\n",
                     caller, __LINE__, static_cast<int>(param->ParamId), static_cast<long long>(pos),
                     static_cast<int>(count));
            status = kFailed;
        }
    });
    if (status != kOk)
        return status;
    forEachParam<ValueFlavour>(&obj, [&](ParamList *param) {
        const ParamMap &entry = map[param->ParamId - first];
        const TypeOps &ops = opsOf(entry.MapType);
        if (ops.format != nullptr)
            format(ops, memberOf(rec, entry), memberWidth(entry, ops), param->ParamValue,
                   sizeof param->ParamValue);
    });
    return kOk;
}

}  // namespace vyn::mapping
