// vynmsg encode / decode: JSON documents <-> blob files, offline.

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "codec/encoder.h"

namespace vyn::vynmsg {
namespace {

// Converts in both directions through one msgjson::Document: encoding reads JSON into it and runs
// the library's encoder into a single buffer, decoding fills it from a blob and writes it as text.
// Both meet in encodeQuietly, which decoding calls as well, to compare the bytes it would give
// with the input. Nothing here needs a bus. Failures to read, convert or write end with
// kExitUsage, while remarks on size or on lost data are notes that leave the result at kExitOk.
constexpr char kEncodeUsage[] =
    "Usage: vynmsg encode [-o OUT] [FILE]\n"
    "Encodes the JSON document in FILE (default: standard input) of kind \"message\",\n"
    "\"status\", \"notify\", \"flat\", \"wsd\" or \"polld\" (a polling message with its\n"
    "timers) into its blob file: the root attribute (4-byte big-endian id/length\n"
    "word and payload) as the library's encoder of that kind writes it in one\n"
    "buffer. A text may be given as a JSON string or as {\"hex\": \"<hex of its bytes>\"}.\n"
    "  -o, --output OUT  write the blob to OUT instead of standard output\n"
    "Exit status: 0 done, 2 bad usage or bad document.\n";

constexpr char kDecodeUsage[] =
    "Usage: vynmsg decode [--kind KIND] [-o OUT] [FILE]\n"
    "Decodes a blob file (FILE, default: standard input) into its JSON document.\n"
    "  --kind message  (default) a framework message; its flavour is the one its\n"
    "                  \"objflag\" selects; \"MsgSize\" is always written\n"
    "  --kind polld    a polling message: its objects (value flavour) and one\n"
    "                  \"timers\" entry per timer it carries, in item order\n"
    "  --kind status   a status reply: \"Success\" gives status 1, \"Failure\" 0\n"
    "  --kind notify   a notification: \"NotifyId\", \"NotifyType\" and its pairs\n"
    "  --kind flat     a flat parameter list (ParamFlag 0: integer, 1: string)\n"
    "  --kind wsd      a web socket daemon message (value flavour) and its four values\n"
    "  -o, --output OUT  write the document to OUT instead of standard output\n"
    "The document is valid UTF-8 JSON: a text that is not valid UTF-8 (a value cut\n"
    "through a character, bytes a peer sent) is written as {\"hex\": \"<lower-case\n"
    "hex of its bytes>\"} in place of the string. Encoding the result gives the same\n"
    "bytes again; a note on standard error says when the blob holds something the\n"
    "document cannot keep.\n"
    "Exit status: 0 done, 2 bad usage or bad blob.\n";

// Runs the encoder of a message kept in one buffer. Without a bus it prints a
// notice for each object past the part threshold (on standard output for
// messages, on standard error for polling messages); those are folded into
// one line on standard error.
bool encodeQuietly(const msgjson::Document &doc, blob_buf *buf) {
    // Both guards last until the function returns, so the notices of either encoder are caught,
    // while what the caller writes afterwards reaches the real streams.
    QuietStdout quiet;
    QuietStderr quietErr;  // the polling encoder's notices
    if (doc.kind == msgjson::Kind::Message) {
        // The message encoder walks the list in the flavour SubOper selects, so a list built in
        // the other flavour is refused before the walk. A message without a list has nothing that
        // could disagree.
        if (doc.hasList() && help_msgFlavour(doc.msg.SubOper) != doc.listFlavour())
            return false;
        // With no context and no request there is nobody to send parts to, so the whole message
        // stays in buf, however large.
        return codec::objListToBlob(buf, doc.msg, nullptr, nullptr);
    }
    return msgjson::encode(doc, buf);
}

}  // namespace

int cmdEncode(int argc, char **argv) {
    const char *output = nullptr;
    std::vector<const char *> files;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv, {{'o', "output", true, &output, nullptr}}, kEncodeUsage,
                          files, &status))
        return status;
    if (files.size() > 1)
        return report(kExitUsage, "encode", "one input file at most (see 'vynmsg encode --help')");

    msgjson::Document doc;
    if (!readDocument("encode", files.empty() ? nullptr : files[0], doc, &status))
        return status;
    blob_buf buf{};
    if (!encodeQuietly(doc, &buf)) {
        // Read before blob_buf_free, which sets the size back to zero. A buffer that had grown to
        // the part threshold points to the size limit as the cause; a smaller one gets the general
        // message.
        const size_t reached = buf.buflen;
        blob_buf_free(&buf);
        // Short of memory aside, only the size of one blob stops the encoder.
        if (reached >= VYN_PART_THRESHOLD)
            return report(kExitUsage, "encode",
                          "the message passes the limit of one blob (%u bytes, 16 MiB): it "
                          "cannot be written as one; 'vynmsg send' splits it into parts of "
                          "about %d bytes",
                          BLOB_ATTR_LEN_MASK, VYN_PART_THRESHOLD);
        return report(kExitUsage, "encode", "the encoder could not write the message");
    }
    // A copy of the root attribute, so the buffer can be freed before the output is written.
    const std::vector<uint8_t> bytes = msgjson::rootBytes(buf.head);
    // buflen is the size the buffer has grown to, while the number in the note is the length of
    // the message itself, so the two can differ.
    if ((doc.kind == msgjson::Kind::Message || doc.kind == msgjson::Kind::Wsd) &&
        buf.buflen > VYN_PART_THRESHOLD)
        report(kExitOk, "encode",
               "note: %zu bytes in one buffer; a send over the bus splits this message into parts",
               bytes.size());
    // Worded apart from the note above because a polling document is sent as one request; only an
    // answer given from a method handler is cut into pieces.
    if (doc.kind == msgjson::Kind::Polld && buf.buflen > VYN_PART_THRESHOLD)
        report(kExitOk, "encode",
               "note: %zu bytes in one buffer; an answer through the encoder in a method handler "
               "goes in pieces", bytes.size());
    blob_buf_free(&buf);
    std::string err;
    // The output comes last, so a document that cannot be read or encoded leaves an existing OUT
    // file as it was.
    if (!writeFile(output, bytes.data(), bytes.size(), err))
        return report(kExitUsage, "encode", "%s", err.c_str());
    return kExitOk;
}

int cmdDecode(int argc, char **argv) {
    const char *output = nullptr;
    const char *kind = "message";
    std::vector<const char *> files;
    int status = kExitOk;
    if (!parseCommandLine(argc, argv,
                          {{'o', "output", true, &output, nullptr}, {'k', "kind", true, &kind, nullptr}},
                          kDecodeUsage, files, &status))
        return status;
    msgjson::Kind k = msgjson::Kind::Message;
    if (!msgjson::kindByName(kind, k))
        return report(kExitUsage, "decode",
                      "unknown kind \"%s\" (message, status, notify, flat, wsd or polld)", kind);
    if (files.size() > 1)
        return report(kExitUsage, "decode", "one input file at most (see 'vynmsg decode --help')");
    const char *path = files.empty() ? nullptr : files[0];
    const char *name = path == nullptr || std::strcmp(path, "-") == 0 ? "standard input" : path;

    std::string data;
    std::string err;
    if (!readFile(path, data, err, kBlobFileLimit))
        return report(kExitUsage, "decode", "%s", err.c_str());
    msgjson::BlobPtr root = msgjson::blobFromBytes(
        reinterpret_cast<const uint8_t *>(data.data()), data.size(), err);
    if (!root)
        return report(kExitUsage, "decode", "%s: %s", name, err.c_str());

    msgjson::Document doc;
    bool ok;
    {
        QuietStdout quiet;  // the wsd decoder prints its "action" byte
        ok = msgjson::decodeAs(k, root.get(), doc, err);
    }
    if (!ok)
        return report(kExitUsage, "decode", "%s: %s", name, err.c_str());
    // A polling message's list is of the value flavour whatever SubOper says.
    if (doc.kind != msgjson::Kind::Polld && doc.hasList() &&
        help_msgFlavour(doc.msg.SubOper) != doc.listFlavour())
        return report(kExitUsage, "decode",
                      "%s: objflag %u and SubOper %u select different flavours", name,
                      doc.listSubOper, doc.msg.SubOper);

    // The promise of the document form: encoding it gives these bytes again.
    blob_buf again{};
    const bool same = encodeQuietly(doc, &again) &&
                      msgjson::rootBytes(again.head) ==
                          std::vector<uint8_t>(data.begin(), data.end());
    blob_buf_free(&again);
    if (!same)
        report(kExitOk, "decode",
               "note: %s holds data the document form does not keep; encoding it gives other bytes",
               name);

    const std::string text = msgjson::toText(doc);
    if (!writeFile(output, text.data(), text.size(), err))
        return report(kExitUsage, "decode", "%s", err.c_str());
    return kExitOk;
}

}  // namespace vyn::vynmsg
