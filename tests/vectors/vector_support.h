// The golden vectors as the tests see them: discovery in the vectors folder,
// the expected bytes, and the comparison of a decoded message with the
// values of its JSON document.
#pragma once

#include <json-c/json.h>

#include <ostream>
#include <string>
#include <vector>

#include "msg_json.h"
#include "test_util.h"

namespace vyn::test {

struct Vector {
    std::string name;                // e.g. "msg-example"
    std::string kind;                // "message" or "status"
    std::string json;                // NAME.json
    std::string blob;                // NAME.blob
    std::vector<std::string> parts;  // NAME.part-000.blob, ... in order
};

// Test names show the vector's name, not its bytes.
inline void PrintTo(const Vector &v, std::ostream *os) { *os << v.name; }

// Every NAME.json of kind message or status that has a NAME.blob, by name.
std::vector<Vector> messageVectors();

std::string bytesOf(const blob_attr *root);

// Decoding known to give back something other than the document, by vector
// name: objects named "Mgh" are read as header tables, so their names come
// back empty. Null when the vector decodes to its document.
const char *knownDecodeLoss(const std::string &name);

// Compares every header word, object and parameter of doc with the JSON
// document (missing members 0 / "", texts cut as the add operations cut
// them). With namesLost, object names are expected empty.
void expectMatchesJson(const msgjson::Document &doc, const std::string &json,
                       bool namesLost = false);

// The sum of the top-level INT32 "MsgSize" values of the parts, read with
// plain blobmsg iteration.
uint64_t announcedMsgSize(const std::vector<std::string> &parts);

// A root attribute from blob file bytes (failing the test when malformed).
msgjson::BlobPtr blobOf(const std::string &bytes);

}  // namespace vyn::test
