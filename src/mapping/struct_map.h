// Conversion between a value-flavour object and a caller's fixed record
// through a parameter map, and lookups in enumeration tables.
#pragma once

#include <cstdint>

#include "libvynhelper.h"

namespace vyn::mapping {

// enumMapGet with a table (or count <= 0), text and value checked.
int32_t enumLookup(const EnumMap *table, int32_t count, char *text, int32_t *value, int32_t mode);

// help_objlistToStructConv and help_structToObjlistConv on checked arguments.
int objectToRecord(const ObjList &obj, void *rec, const ParamMap *map, int32_t count);
int recordToObject(ObjList &obj, const void *rec, const ParamMap *map, int32_t count);
// help_structToObjlistMapping and help_structToObjlistMappingCount: every
// ParamId must select a position below count (a refusal is logged naming
// caller), else nothing is read or written and the result is -1.
int recordIntoObject(ObjList &obj, const void *rec, const ParamMap *map, int32_t count,
                     const char *caller);
// Positions a map without a count may have: one per presence bit.
constexpr int32_t kUncountedPositions = 32;

}  // namespace vyn::mapping
