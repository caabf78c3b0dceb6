// vynmsg render: the library's JSON text of a message.
#include <cstring>

#include "cli.h"
#include "libhelper.h"

namespace vyn::vynmsg {
namespace {

// Turns one message into the library's JSON text. cmdRender reads the whole input, tells from its
// first non-blank byte whether it is a JSON document or a blob, and brings either form into one
// msgjson::Document. From there both take the same path: render to an allocated text, write it,
// free it. Bad input, a failed allocation and a failed write all end in kExitUsage with the reason
// reported.
constexpr char kRenderUsage[] =
    "Usage: vynmsg render [-o OUT] [FILE]\n"
    "Writes the JSON text that the library's help_getJsonFormat makes of a message,\n"
    "byte for byte. FILE (default: standard input) holds a JSON document of kind\n"
    "\"message\" or a blob file of a message (its flavour from its \"objflag\").\n"
    "  -o, --output OUT  write the text to OUT instead of standard output\n"
    "Exit status: 0 done, 2 bad usage or bad input.\n";

// A JSON document starts with '{' after white space; a message's blob file
// with its root's id byte.
bool looksLikeJson(const std::string &data) {
    const size_t at = data.find_first_not_of(" \t\r\n");
    // Empty or all-blank input takes the blob path; with fewer than four bytes it is refused there
    // as shorter than a blob header.
    return at != std::string::npos && data[at] == '{';
}

}  // namespace

int cmdRender(int argc, char **argv) {
    const char *output = nullptr;
    std::vector<const char *> files;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv, {{'o', "output", true, &output, nullptr}}, kRenderUsage,
                          files, &status))
        return status;
    if (files.size() > 1)
        return report(kExitUsage, "render", "one input file at most (see 'vynmsg render --help')");
    const char *path = files.empty() ? nullptr : files[0];
    const char *name = path == nullptr || std::strcmp(path, "-") == 0 ? "standard input" : path;

    std::string data;
    std::string err;
    if (!readFile(path, data, err, kDocumentLimit))
        return report(kExitUsage, "render", "%s", err.c_str());
    msgjson::Document doc;
    if (looksLikeJson(data)) {
        if (!msgjson::parseDocument(data, doc, err))
            return report(kExitUsage, "render", "%s: %s", name, err.c_str());
        if (doc.kind != msgjson::Kind::Message)
            return report(kExitUsage, "render", "%s: a document of kind \"message\" is needed, not \"%s\"",
                          name, msgjson::kindName(doc.kind));
    } else {
        if (data.size() > kBlobFileLimit.bytes)
            return report(kExitUsage, "render", "%s", inputTooLarge(name, kBlobFileLimit).c_str());
        msgjson::BlobPtr root = msgjson::blobFromBytes(
            reinterpret_cast<const uint8_t *>(data.data()), data.size(), err);
        if (!root || !msgjson::decodePart(root.get(), doc, err))
            return report(kExitUsage, "render", "%s: %s", name, err.c_str());
    }
    // The renderer reads the list in the flavour SubOper selects: that of the
    // list's head.
    MsgHeader msg = doc.msg;
    msg.SubOper = doc.listSubOper;
    char *text = nullptr;
    if (help_getJsonFormat(&msg, &text) != VYN_STATUS_OK)
        return report(kExitUsage, "render", "cannot allocate the text");
    const bool written = writeFile(output, text, std::strlen(text), err);
    help_free(text, __FILE__, __LINE__);
    if (!written)
        return report(kExitUsage, "render", "%s", err.c_str());
    return kExitOk;
}

}  // namespace vyn::vynmsg
