// The library comparison: the same inputs to the oracle built against the
// bundled libubox and to the one built against upstream's, every output
// compared. A difference passes only when an entry of differences.txt
// covers its key and its rule holds for the input; cases.txt pins the result
// of each listed (and each formerly different) situation on both layers.
//
//   libdiff --bundled ORACLE --upstream ORACLE --list differences.txt
//           --cases cases.txt --inputs N [--seed S] [--corpus DIR] [--save DIR]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

#include "diff_common.h"

using namespace differential;

namespace {

// ---- the oracle processes ----

class Oracle {
public:
    // Starts the child at once, so the object owns a running process and two pipe ends from here
    // on. A copy would close the same descriptors and wait for the same pid a second time.
    Oracle(std::string path, std::string name) : path_(std::move(path)), name_(std::move(name)) { start(); }
    // Does nothing after finish(), since stop() sets pid_ to -1 and returns early on a second
    // call.
    ~Oracle() { stop(); }

    // Ends the process; false when it did not exit cleanly (a sanitizer's
    // leak report at the exit included).
    bool finish() { return stop(); }

    // Output lines of one input; false when the process died (a sanitizer
    // report or a crash), its standard error then names why.
    bool run(char kind, const Bytes &data, std::vector<std::pair<std::string, std::string>> &lines)
    {
        // Cleared before anything can fail, so after a false return the caller holds no lines of
        // the previous input, only those read before the process went away.
        lines.clear();
        // Request frame: the kind, the size as four bytes with the low one first, then the data.
        // 300 bytes of kind B go out as 'B', 2c, 01, 00, 00. This order is the reverse of the one
        // inside the blobs, which word() reads high byte first.
        uint8_t hdr[5] = {static_cast<uint8_t>(kind), static_cast<uint8_t>(data.size()),
                          static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() >> 16),
                          static_cast<uint8_t>(data.size() >> 24)};
        if (!writeAll(hdr, sizeof(hdr)) || !writeAll(data.data(), data.size()))
            return false;
        std::string line;
        // The answer is a list of key=value lines closed by a line holding a single dot. Reading
        // up to the dot keeps the stream in step; stopping sooner would leave old lines to be
        // taken for the next input's answer.
        for (;;) {
            if (!readLine(line))
                return false;
            if (line == ".")
                return true;
            // Splits at the first '=', so a value may hold further ones. A line without '='
            // becomes a key with an empty value.
            size_t eq = line.find('=');
            lines.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
        }
    }

    // Needed after run() returned false: the old process is reaped first, then a new one gets
    // fresh pipes. The exit status is dropped, because the caller has already counted the failure.
    void restart()
    {
        stop();
        start();
    }

    const std::string &name() const { return name_; }

private:
    void start()
    {
        int in[2], out[2];
        // Close-on-exec: the other oracle must not hold this one's pipe ends.
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
            std::perror("pipe");
            std::exit(2);
        }
        // From here the child uses in[0] and out[1], the parent in[1] and out[0].
        pid_ = fork();
        if (pid_ == 0) {
            // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1
            // stay open in the oracle while the four originals are closed.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execl(path_.c_str(), path_.c_str(), static_cast<char *>(nullptr));
            std::perror(path_.c_str());
            // _exit skips the stdio flush and the destructors, which would otherwise print the
            // parent's buffered output twice. The parent sees a failed start as an end of file in
            // readLine().
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept out[1] open, read() would wait forever
        // on a dead oracle instead of returning 0.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        // Drops output left from an earlier process. pos_ may still hold an old offset; a search
        // from beyond the end of the empty buffer finds nothing, and readLine() then sets it to 0.
        buf_.clear();
    }

    bool stop()
    {
        if (pid_ <= 0)
            return true;
        // Closing the pipe gives the oracle the end of its input, its cue to exit, so this has to
        // come before waitpid(); the other way round both sides would wait for each other.
        close(to_);
        close(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // Death by a signal and a nonzero exit code both count as unclean.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool writeAll(const void *p, size_t n)
    {
        const char *c = static_cast<const char *>(p);
        // A pipe may take only part of the data, so the rest is sent in further rounds. With n of
        // 0 nothing is written and the result is true, which is how an empty input passes.
        while (n) {
            ssize_t w = write(to_, c, n);
            if (w <= 0)
                return false;
            c += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    bool readLine(std::string &line)
    {
        for (;;) {
            // Lines already in the buffer are handed out before the next read(), as one read may
            // bring many lines or end in the middle of one.
            size_t nl = buf_.find('\n', pos_);
            if (nl != std::string::npos) {
                line.assign(buf_, pos_, nl - pos_);
                pos_ = nl + 1;
                return true;
            }
            // Only the unfinished line is kept, moved to the front, so the buffer does not grow
            // with the output already consumed.
            buf_.erase(0, pos_);
            pos_ = 0;
            char tmp[65536];
            ssize_t r = read(from_, tmp, sizeof(tmp));
            // End of file or an error: the process is gone, and a partial last line stays in the
            // buffer unused.
            if (r <= 0)
                return false;
            buf_.append(tmp, static_cast<size_t>(r));
        }
    }

    std::string path_, name_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buf_;
    // Start of the first byte in buf_ not yet returned; the bytes before it are spent.
    size_t pos_ = 0;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

// ---- rules: can this input show the listed difference? ----
// They read the input the way upstream's walks do, with checks of their own.

uint32_t word(const uint8_t *p)
{
    // Attribute headers are big-endian: the top bit is the extended flag, the next 7 bits the
    // type, the low 24 the length including the header. 83 00 00 0a reads as extended, type 3,
    // length 10.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

size_t rawLen(const uint8_t *p) { return word(p) & 0xffffff; }
// The distance to the next attribute, rounded up to four: length 10 gives 12, lengths 1 to 3 give
// 4, and 0 stays 0, which the walks must refuse because they would not advance.
size_t padLen(const uint8_t *p) { return (rawLen(p) + 3) & ~static_cast<size_t>(3); }
bool extended(const uint8_t *p) { return word(p) & 0x80000000u; }

// Offset of an attribute's value (after its name header), or 0 when its
// header is not sound within avail bytes.
size_t valueOffset(const uint8_t *p, size_t avail)
{
    // Everything after this relies on these bounds: the header can be read and the stated length
    // lies inside the available bytes.
    if (avail < 4 || rawLen(p) < 4 || rawLen(p) > avail)
        return 0;
    if (!extended(p))
        return 4;
    // An extended attribute needs two more bytes for the name's length before p[4] and p[5] may be
    // read.
    if (rawLen(p) < 6)
        return 0;
    // The name header is two length bytes, the name and a zero byte, padded to four. For "data"
    // that is (2 + 4 + 1 + 3) & ~3 = 8, so the value starts at offset 12. A sound offset is at
    // least 4, which leaves 0 free to mean failure.
    size_t hdr = (2 + (static_cast<size_t>(p[4]) << 8 | p[5]) + 1 + 3) & ~static_cast<size_t>(3);
    return hdr <= rawLen(p) - 4 ? 4 + hdr : 0;
}

// Flags gathered over all the walks of one input. They are only ever set, so one matching
// attribute anywhere is enough for a rule to hold.
struct Scan {
    bool shortAttr = false;  // an attribute of length 1 to 3 that a walk reaches
    bool gap = false;        // a container with bytes after the children a walk takes
    bool unnamed = false;    // an attribute without the extended bit (no name header)
    bool hugeDouble = false; // a double whose "%f" text passes 316 characters
};

void scanArea(const uint8_t *p, size_t len, int depth, Scan &s)
{
    size_t rem = len;
    // The test is on the padded length, so lengths 1 to 3 are still walked (as 4) and reach the
    // check below, while 0 ends the loop. An attribute whose padding runs past the area ends it
    // too.
    while (rem >= 4 && padLen(p) >= 4 && padLen(p) <= rem) {
        if (rawLen(p) < 4)
            s.shortAttr = true;
        if (!extended(p))
            s.unnamed = true;
        // Zero for a short attribute or a name that does not fit; its value is then neither read
        // nor descended into, but the walk still steps over it.
        size_t off = valueOffset(p, rem);
        // Type 8 is a double, stored as two big-endian words. The bytes are joined into an integer
        // first and copied with memcpy, since the value need not be aligned for a double.
        if (off && (word(p) >> 24 & 0x7f) == 8 && rawLen(p) - off >= 8) {
            uint64_t bits = static_cast<uint64_t>(word(p + off)) << 32 | word(p + off + 4);
            double d;
            std::memcpy(&d, &bits, sizeof(d));
            // Infinities and NaN are left out: their text is a few characters, however large the
            // value.
            if (std::isfinite(d) && std::fabs(d) >= 1e307)
                s.hugeDouble = true;
        }
        // The value is scanned as attributes whatever its type, so string bytes that look like
        // headers can set flags as well. The depth limit bounds the recursion on deeply nested
        // input.
        if (off && depth < 10) {
            size_t inner = rawLen(p) - off, r2 = inner;
            const uint8_t *q = p + off;
            // Walks the children with the same conditions as the outer loop to see what is left
            // over. With 10 bytes inside and one child of 8, r2 ends at 2. A last child of length
            // 9 without its padding counts as well: 12 does not fit in 9, so all 9 remain.
            while (r2 >= 4 && padLen(q) >= 4 && padLen(q) <= r2) {
                r2 -= padLen(q);
                q += padLen(q);
            }
            // Only types 0 to 2 count as containers here; for a string or a number left-over bytes
            // are normal.
            if (r2 && (word(p) >> 24 & 0x7f) <= 2)
                s.gap = true;
            scanArea(p + off, inner, depth + 1, s);
        }
        rem -= padLen(p);
        p += padLen(p);
    }
}

Scan scan(const Bytes &in)
{
    Scan s;
    // The input is first read as a bare run of attributes, with no header around it.
    scanArea(in.data(), in.size(), 0, s);
    // The input as a root attribute: its payload and its blobmsg value.
    if (in.size() >= 4 && rawLen(in.data()) >= 4 && rawLen(in.data()) <= in.size()) {
        if (!extended(in.data()))
            s.unnamed = true;
        // The payload starts right after the 4-byte header, so for an extended root this walk
        // begins at the name header; the one below begins after the name.
        scanArea(in.data() + 4, rawLen(in.data()) - 4, 0, s);
        size_t off = valueOffset(in.data(), in.size());
        if (off) {
            scanArea(in.data() + off, rawLen(in.data()) - off, 0, s);
            size_t r2 = rawLen(in.data()) - off;
            const uint8_t *q = in.data() + off;
            while (r2 >= 4 && padLen(q) >= 4 && padLen(q) <= r2) {
                r2 -= padLen(q);
                q += padLen(q);
            }
            // Set whatever the root's type is, unlike the check in scanArea().
            if (r2)
                s.gap = true;
        }
    }
    return s;
}

std::string value(const Lines &l, const std::string &key);

// The blob a rule reads: the input itself, or the one a program built (the
// same on both sides, or that difference is reported on its own).
bool rule(const std::string &name, char kind, const Bytes &input, const Lines &bundled)
{
    // Kinds P and J are judged on the blob that the bundled side printed as hex. Kind 6 has no
    // blob, so no rule holds for it and any base64 difference ends up unlisted.
    Bytes built;
    if (kind == 'P')
        built = fromHex(value(bundled, "p.blob"));
    else if (kind == 'J')
        built = fromHex(value(bundled, "j.blob"));
    else if (kind != 'B')
        return false;
    const Bytes &in = kind == 'B' ? input : built;
    if (name == "short-attribute")
        return scan(in).shortAttr;
    if (name == "container-gap")
        return scan(in).gap;
    if (name == "unnamed-attribute")
        return scan(in).unnamed;
    if (name == "huge-double")
        return scan(in).hugeDouble;
    // Looks at the first header only, while short-attribute looks at each one a walk reaches.
    // Length 0 counts here but not there.
    if (name == "short-header")
        return in.size() >= 4 && rawLen(in.data()) < 4;
    // valueOffset() also gives 0 when the length is below 4 or above the input's size, so the rule
    // holds for those extended headers too.
    if (name == "name-past-payload")
        return in.size() >= 8 && extended(in.data()) && valueOffset(in.data(), in.size()) == 0;
    // A misspelt rule stops the run, but only once a differing key matches its entry's expression
    // and the input has a blob.
    std::fprintf(stderr, "unknown rule %s\n", name.c_str());
    std::exit(2);
}

// ---- inputs ----

struct Gen {
    // The single source of chance. The same seed repeats a run only while the order and number of
    // draws stay the same, so a draw added anywhere changes the inputs after it.
    std::mt19937_64 rng;
    // Corpus files that blob() starts from; may be empty.
    std::vector<Bytes> seeds;

    explicit Gen(uint64_t seed) : rng(seed) {}

    // Gives 0 to n - 1, and 0 for n of 0. Plain modulo is used on purpose of repeatability: the
    // results of the standard distributions may differ between libraries, those of mt19937_64 do
    // not.
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng() % n) : 0; }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

    std::string name()
    {
        static const char *names[] = {"", "a", "d", "s", "t", "l", "n", "b", "id", "data", "x\"y", "\t", "é"};
        // Now and then a name of 0 to 299 bytes, so that both bytes of the length field come into
        // use.
        if (chance(5))
            return std::string(below(300), 'n');
        return names[below(sizeof(names) / sizeof(names[0]))];
    }

    static void put32(Bytes &b, uint32_t v)
    {
        // High byte first, the order word() reads.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
    }

    // One blobmsg attribute (or, now and then, a plain blob one).
    void attr(Bytes &out, int depth)
    {
        bool ext = !chance(8);
        // Types 0 to 8 as a rule; one time in twenty the range goes up to 11, beyond the types
        // given a fixed size below.
        uint32_t type = chance(5) ? below(12) : below(9);
        Bytes value;
        // The depth limit ends the recursion. Deeper down, types 0 to 2 fall to the other branch
        // and carry random bytes in place of children.
        if (type <= 2 && depth < 4) {
            type = chance(50) ? 1 : 2;
            int n = static_cast<int>(below(5));
            for (int i = 0; i < n; i++)
                attr(value, depth + 1);
        } else {
            static const int sizes[] = {0, 8, 8, 4, 2, 1, 8};
            // Types 4 to 8 use entries 2 to 6 of the table, that is 8, 4, 2, 1 and 8 bytes. The
            // remaining types get 0 to 11 bytes.
            size_t n = type >= 4 && type <= 8 ? static_cast<size_t>(sizes[type - 2]) : below(12);
            if (type == 3) {
                n = below(10);
                for (size_t i = 0; i < n; i++)
                    value.push_back(static_cast<uint8_t>(chance(10) ? below(256) : 'a' + below(26)));
                value.push_back(0);
            } else {
                for (size_t i = 0; i < n; i++)
                    value.push_back(static_cast<uint8_t>(rng()));
            }
            if (chance(5))
                value.resize(value.size() + below(6));
        }
        Bytes hdr;
        if (ext) {
            std::string nm = name();
            hdr.push_back(static_cast<uint8_t>(nm.size() >> 8));
            hdr.push_back(static_cast<uint8_t>(nm.size()));
            hdr.insert(hdr.end(), nm.begin(), nm.end());
            hdr.push_back(0);
            while (hdr.size() % 4)
                hdr.push_back(0);
        }
        // The length covers header, name header and value, but not the padding written after the
        // value. An extended 4-byte value of type 5 named "id" has 4 + 8 + 4 = 16, so its header
        // is 85 00 00 10.
        uint32_t raw = static_cast<uint32_t>(4 + hdr.size() + value.size());
        put32(out, (ext ? 0x80000000u : 0) | type << 24 | raw);
        out.insert(out.end(), hdr.begin(), hdr.end());
        out.insert(out.end(), value.begin(), value.end());
        // Pads by the size of the whole buffer, which fits only if out was aligned when the call
        // began. Callers start from an empty buffer, and each attribute leaves it aligned for the
        // next.
        while (out.size() % 4)
            out.push_back(0);
    }

    void mutate(Bytes &b)
    {
        // One to four changes, applied one after another, so a later one works on what the earlier
        // ones left.
        int n = 1 + static_cast<int>(below(4));
        for (int i = 0; i < n; i++) {
            switch (below(8)) {
            case 0:  // a byte
                if (!b.empty())
                    b[below(static_cast<uint32_t>(b.size()))] = static_cast<uint8_t>(rng());
                break;
            case 1:  // a length field
                if (b.size() >= 4) {
                    // Any aligned word is taken for a header, though it may lie inside a value. In
                    // an unmutated blob all true headers are among them.
                    size_t at = below(static_cast<uint32_t>(b.size() / 4)) * 4;
                    static const int deltas[] = {-5, -4, -3, -2, -1, 1, 2, 3, 4, 8, 100};
                    uint32_t w = word(&b[at]);
                    // The sum may wrap; only its low 24 bits are kept, so 3 with a delta of -5
                    // becomes 0xfffffe, a length far beyond the input.
                    uint32_t len = (w & 0xffffff) + static_cast<uint32_t>(deltas[below(11)]);
                    if (chance(20))
                        len = below(4);
                    w = (w & 0xff000000u) | (len & 0xffffff);
                    for (int k = 0; k < 4; k++)
                        b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(w >> (24 - 8 * k));
                }
                break;
            case 2:  // truncation
                // The new size is less than the old one, so at least one byte goes, and possibly
                // all.
                if (!b.empty())
                    b.resize(below(static_cast<uint32_t>(b.size())));
                break;
            case 3:  // trailing bytes
                for (uint32_t k = below(6); k; k--)
                    b.push_back(static_cast<uint8_t>(chance(50) ? 0 : rng()));
                break;
            case 4:  // extended bit or type of a header
                // 0x80 flips the extended bit; otherwise one of the seven type bits is flipped.
                // The length stays as it was.
                if (b.size() >= 4)
                    b[below(static_cast<uint32_t>(b.size() / 4)) * 4] ^= chance(50) ? 0x80 : 1 << below(7);
                break;
            case 5:  // a name length
                if (b.size() >= 6) {
                    // Byte 5 of an attribute is the low byte of its name length. If the chosen
                    // word is too near the end the first attribute is used: with 8 bytes, at may
                    // be 5 or 9, and 9 falls back to 5.
                    size_t at = below(static_cast<uint32_t>(b.size() / 4)) * 4 + 5;
                    b[at < b.size() ? at : 5] = static_cast<uint8_t>(below(40));
                }
                break;
            case 6:  // an attribute inserted
                {
                    // The lengths of the containers around the new attribute are not adjusted, so
                    // their last children may now lie outside them.
                    Bytes a;
                    attr(a, 2);
                    size_t at = b.empty() ? 0 : below(static_cast<uint32_t>(b.size() / 4 + 1)) * 4;
                    if (at > b.size())
                        at = b.size();
                    b.insert(b.begin() + static_cast<long>(at), a.begin(), a.end());
                }
                break;
            default:  // a short attribute
                {
                    // A bare 4-byte header with a length of 0 to 3, with or without the extended
                    // bit; inserted at an aligned place so that a walk can reach it.
                    Bytes a = {static_cast<uint8_t>(below(2) ? 0x80 | below(9) : below(9)), 0, 0,
                               static_cast<uint8_t>(below(4))};
                    size_t at = b.empty() ? 0 : below(static_cast<uint32_t>(b.size() / 4 + 1)) * 4;
                    if (at > b.size())
                        at = b.size();
                    b.insert(b.begin() + static_cast<long>(at), a.begin(), a.end());
                }
                break;
            }
        }
    }

    Bytes blob()
    {
        Bytes b;
        // With no seeds the chance is not drawn at all, so a run with a corpus and one without
        // differ from the first blob on.
        if (!seeds.empty() && chance(40)) {
            b = seeds[below(static_cast<uint32_t>(seeds.size()))];
        } else {
            // Up to five attributes; depth 1 leaves three levels of containers below the first.
            Bytes inner;
            int n = static_cast<int>(below(6));
            for (int i = 0; i < n; i++)
                attr(inner, 1);
            if (chance(50)) {
                // as a root table: header then members
                put32(b, (chance(70) ? 2u : below(9)) << 24 | static_cast<uint32_t>(4 + inner.size()));
            }
            b.insert(b.end(), inner.begin(), inner.end());
        }
        if (chance(60))
            mutate(b);
        // Comes after the mutations, which may have added bytes; the cut can fall inside an
        // attribute.
        if (b.size() > 4096)
            b.resize(4096);
        return b;
    }

    std::string jsonValue(int depth)
    {
        // Below depth 4 the two container cases are out of range, so nesting comes to an end.
        switch (below(depth > 4 ? 6 : 8)) {
        case 0: return "null";
        case 1: return chance(50) ? "true" : "false";
        case 2: {
            static const char *ints[] = {"0", "-1", "2147483647", "2147483648", "-2147483648", "-2147483649",
                                         "9223372036854775807", "9223372036854775808", "-9223372036854775809",
                                         "18446744073709551615", "123456789012", "007", "1e3"};
            // Shifting by a random 0 to 63 bits spreads the numbers over all magnitudes and keeps
            // the sign; unshifted ones would nearly all be huge. The listed texts sit at the edges
            // of 32 and 64 bits or are unusual spellings.
            return chance(60) ? std::to_string(static_cast<int64_t>(rng()) >> below(64)) : ints[below(13)];
        }
        case 3: {
            static const char *dbl[] = {"1.5", "-0.0", "1e308", "1e309", "2.2250738585072014e-308", "0.1",
                                        "3.14159", "-1e-400", "1E+2"};
            return dbl[below(9)];
        }
        case 4:
        case 5: {
            static const char *strs[] = {"\"\"", "\"abc\"", "\"a\\\"b\"", "\"\\u00e9\\n\\t\"", "\"\\u0000x\"",
                                         "\"\\ud83d\\ude00\"", "\"\\u001f\"", "\"/\\\\\""};
            return strs[below(8)];
        }
        case 6: {
            std::string s = "[";
            int n = static_cast<int>(below(5));
            for (int i = 0; i < n; i++)
                s += (i ? "," : "") + jsonValue(depth + 1);
            return s + "]";
        }
        default: {
            std::string s = "{";
            int n = static_cast<int>(below(5));
            // Already escaped, as they are pasted between quotes. "a" appears twice, which makes
            // repeated keys in one object more likely.
            static const char *keys[] = {"a", "", "b", "data", "a", "k\\\"", "\\u00e9"};
            for (int i = 0; i < n; i++)
                s += std::string(i ? "," : "") + "\"" + keys[below(7)] + "\":" + jsonValue(depth + 1);
            return s + "}";
        }
        }
    }

    Bytes json()
    {
        // About 85% objects, half of the rest arrays, and the remainder a single value of any sort
        // with nothing around it.
        std::string s = chance(85) ? "{" : (chance(50) ? "[" : "");
        if (s.empty()) {
            s = jsonValue(0);
        } else {
            bool obj = s == "{";
            int n = static_cast<int>(below(6));
            for (int i = 0; i < n; i++) {
                if (i)
                    s += ",";
                if (obj)
                    s += "\"" + std::string(1, static_cast<char>('a' + below(4))) + "\":";
                s += jsonValue(1);
            }
            s += obj ? "}" : "]";
        }
        // Damages the text by one character. The string has 11 characters, so index 11 picks its
        // terminating zero and a NUL byte can be inserted as well.
        if (chance(15) && !s.empty()) {
            size_t at = below(static_cast<uint32_t>(s.size()));
            if (chance(50))
                s.erase(at, 1);
            else
                s.insert(at, 1, "{}[],:\"x0 \\"[below(12)]);
        }
        return Bytes(s.begin(), s.end());
    }

    void text(Bytes &p)
    {
        // A length byte, then that many bytes. 0xff stands alone: no bytes follow it.
        static const uint8_t lens[] = {0, 1, 1, 2, 4, 20, 0xff, 250};
        uint8_t n = lens[below(8)];
        p.push_back(n);
        if (n == 0xff)
            return;
        for (int i = 0; i < n; i++)
            p.push_back(static_cast<uint8_t>(chance(90) ? 'a' + below(26) : rng()));
    }

    Bytes program()
    {
        Bytes p;
        // A leading byte, mostly 0, then up to 23 operations, each a number from 0 to 17 followed
        // by its operands.
        p.push_back(static_cast<uint8_t>(chance(85) ? 0 : rng()));
        int ops = static_cast<int>(below(24));
        for (int i = 0; i < ops; i++) {
            uint8_t op = static_cast<uint8_t>(below(18));
            p.push_back(op);
            auto raw = [&](int n) {
                for (int k = 0; k < n; k++)
                    p.push_back(static_cast<uint8_t>(rng()));
            };
            // The operands' number and order belong to the operation, as nothing in the stream
            // marks where one ends. Changing a case here alone would shift the meaning of all
            // bytes after it. Operations 8 and 17 have none.
            switch (op) {
            case 0: text(p); text(p); break;
            case 1: text(p); raw(1); break;
            case 2: text(p); raw(2); break;
            case 3: text(p); raw(4); break;
            case 4: text(p); raw(8); break;
            case 5: raw(8); text(p); break;
            case 6: case 7: text(p); break;
            case 8: break;
            case 9: case 10:
                text(p);
                {
                    static const uint16_t sizes[] = {0, 1, 243, 244, 245, 251, 252, 255, 256, 500, 1000, 2999};
                    uint16_t n = chance(50) ? sizes[below(12)] : static_cast<uint16_t>(below(3000));
                    // Two-byte sizes are written high byte first, unlike the size in the request
                    // frame.
                    p.push_back(static_cast<uint8_t>(n >> 8));
                    p.push_back(static_cast<uint8_t>(n));
                }
                break;
            case 11: text(p); text(p); raw(2); break;
            case 12: raw(1); text(p); break;
            case 13: {
                uint16_t n = chance(30) ? 0 : static_cast<uint16_t>(below(5000));
                p.push_back(static_cast<uint8_t>(n >> 8));
                p.push_back(static_cast<uint8_t>(n));
                break;
            }
            case 14: raw(1); text(p); text(p); break;
            case 15: raw(1); break;
            case 16: raw(1); break;
            default: break;
            }
        }
        return p;
    }

    Bytes b64()
    {
        Bytes b;
        // The first 64 characters are the base64 alphabet; the last five, '=', space, newline, tab
        // and '*', are picked about 3% of the time. Reordering the string would break the index
        // arithmetic below.
        static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \n\t*";
        uint32_t n = below(40);
        bool textual = chance(70);
        for (uint32_t i = 0; i < n; i++)
            b.push_back(textual ? static_cast<uint8_t>(alpha[chance(97) ? below(64) : 64 + below(5)])
                                : static_cast<uint8_t>(rng()));
        // Adds zero to two '=' without regard to the length, so right and wrong padding both
        // occur.
        if (textual && chance(50))
            for (uint32_t k = below(3); k; k--)
                b.push_back('=');
        return b;
    }
};

void loadCorpus(const std::string &dir, std::vector<Bytes> &seeds)
{
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened adds no seeds and is not an error.
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        // Skips "." and ".." along with hidden files.
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Larger files are left out, not cut, at the same 4096 bytes that blob() allows.
        if (!b.empty() && b.size() <= 4096)
            seeds.push_back(std::move(b));
    }
    closedir(d);
}

struct Figures {
    // inputs, differing and unlisted count inputs; keys counts differing outputs, so one input can
    // add many. perKind is indexed by kindIndex().
    uint64_t inputs = 0, perKind[4] = {}, differing = 0, keys = 0, unlisted = 0;
};

int kindIndex(char k) { return k == 'B' ? 0 : k == 'J' ? 1 : k == 'P' ? 2 : 3; }

// Compares one input's outputs; returns the keys no entry explains.
std::vector<std::string> compare(char kind, const Bytes &in, const Lines &bu, const Lines &up,
                                 std::vector<Known> &known, Figures &fig,
                                 std::map<std::string, std::string> *explainedBy = nullptr)
{
    // For a key printed twice the map keeps the first value, which is also the one value() finds.
    std::map<std::string, std::string> mb(bu.begin(), bu.end()), mu(up.begin(), up.end());
    // The union of both sides, because a key that only one side printed is a difference too.
    std::set<std::string> keys;
    for (auto &kv : mb)
        keys.insert(kv.first);
    for (auto &kv : mu)
        keys.insert(kv.first);
    std::vector<std::string> unexplained;
    bool any = false;
    // A set, so an entry is counted once per input however many keys it explains. It holds
    // pointers into known, which must not grow while they are in use.
    std::set<Known *> hit;
    for (const std::string &k : keys) {
        auto b = mb.find(k), u = mu.find(k);
        if (b != mb.end() && u != mu.end() && b->second == u->second)
            continue;
        any = true;
        fig.keys++;
        Known *by = nullptr;
        // The first entry in file order that fits gets the key, so the order of the list decides
        // between overlapping entries. regex_search matches anywhere in the key unless the
        // expression is anchored.
        for (Known &e : known)
            if (std::regex_search(k, e.keyRe) && rule(e.rule, kind, in, bu)) {
                by = &e;
                break;
            }
        if (by) {
            hit.insert(by);
            if (explainedBy)
                (*explainedBy)[k] = by->id;
        } else {
            unexplained.push_back(k);
        }
    }
    for (Known *e : hit)
        e->seen++;
    if (any)
        fig.differing++;
    return unexplained;
}

std::string value(const Lines &l, const std::string &key)
{
    // First match wins. The text returned for a missing key can also be written in the cases file
    // to expect exactly that.
    for (auto &kv : l)
        if (kv.first == key)
            return kv.second;
    return "(absent)";
}

void report(const char *what, char kind, const Bytes &in, const Lines &bu, const Lines &up,
            const std::vector<std::string> &keys)
{
    std::printf("UNLISTED DIFFERENCE (%s), input %c %s\n", what, kind,
                kind == 'J' ? std::string(in.begin(), in.end()).c_str() : toHex(in).c_str());
    // At most twelve keys are printed; the rest are left out without a note.
    for (size_t i = 0; i < keys.size() && i < 12; i++)
        std::printf("  %s: bundled %s | upstream %s\n", keys[i].c_str(), value(bu, keys[i]).c_str(),
                    value(up, keys[i]).c_str());
}

void save(const std::string &dir, char kind, const Bytes &in, uint64_t n)
{
    if (dir.empty())
        return;
    // n is the input's index in the run, so diff-B-17 is input 17 of kind B, and a later run into
    // the same directory may overwrite it.
    std::string path = dir + "/diff-" + std::string(1, kind) + "-" + std::to_string(n);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(in.data()), static_cast<std::streamsize>(in.size()));
}

// Cases (lib_cases.txt), tab-separated: name, entry of differences.txt (-
// where both layers must give the same), kind, input (hex; text for J), key,
// the bundled value, upstream's value.
int runCases(const std::string &path, Oracle &bu, Oracle &up, std::vector<Known> &known)
{
    int failed = 0, n = 0;
    for (const auto &f : readTable(path)) {
        // readTable() drops an empty field after a final tab, so a line whose last value is empty
        // has 6 fields and counts as failed.
        if (f.size() != 7) {
            std::printf("cases: a line without 7 fields: %s\n", f[0].c_str());
            failed++;
            continue;
        }
        n++;
        const std::string &name = f[0], &entry = f[1], &key = f[4], &wantB = f[5], &wantU = f[6];
        char kind = f[2][0];
        Bytes input = kind == 'J' ? Bytes(f[3].begin(), f[3].end()) : fromHex(f[3]);
        Lines lb, lu;
        if (!bu.run(kind, input, lb) || !up.run(kind, input, lu)) {
            std::printf("CASE %s %s: an oracle died\n", name.c_str(), key.c_str());
            // Ends the cases here; the lines that follow are not run.
            return failed + 1;
        }
        std::string vb = value(lb, key), vu = value(lu, key);
        if (vb != wantB || vu != wantU) {
            // Printed in the column order of the cases file with the values actually seen, so it
            // can be compared with the line, or replace it, field by field.
            std::printf("CASE %s\t%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), entry.c_str(), f[2].c_str(),
                        f[3].c_str(), key.c_str(), vb.c_str(), vu.c_str());
            failed++;
            continue;
        }
        // A listed situation's difference must be the one its entry covers.
        Figures scratch;
        std::map<std::string, std::string> by;
        compare(kind, input, lb, lu, known, scratch, &by);
        // With "-" the two values must agree. Otherwise they must differ and compare() must have
        // given this key to the named entry; by[key] is empty if none covered it. Only the case's
        // own key is judged, not other outputs of the same input.
        bool ok = entry == "-" ? vb == vu : vb != vu && by[key] == entry;
        if (!ok) {
            std::printf("CASE %s %s: entry %s expected, the difference is %s\n", name.c_str(), key.c_str(),
                        entry.c_str(), vb == vu ? "absent" : by[key].empty() ? "unlisted" : by[key].c_str());
            failed++;
        }
    }
    // compare() counted the cases too; clearing the counts leaves the closing figures to the
    // generated inputs.
    for (Known &e : known)
        e.seen = 0;
    std::printf("cases: %d, %d failed\n", n, failed);
    return failed;
}

}  // namespace

int main(int argc, char **argv)
{
    // Writing to an oracle that has died then fails with an error, which run() reports, instead of
    // ending this program. It has to be set before the oracles start.
    signal(SIGPIPE, SIG_IGN);
    auto a = args(argc, argv,
                  "libdiff --bundled ORACLE --upstream ORACLE --list FILE [--cases FILE] [--inputs N] "
                  "[--seed S] [--corpus DIR[:DIR]] [--save DIR]");
    std::vector<Known> known = loadKnown(a["list"], "lib");
    Oracle bu(a["bundled"], "bundled"), up(a["upstream"], "upstream");
    Figures fig;
    int failed = 0;
    if (a.count("cases"))
        failed += runCases(a["cases"], bu, up, known);

    // 1000 inputs unless told otherwise; with 0 only the cases run.
    uint64_t total = a.count("inputs") ? std::stoull(a["inputs"]) : 1000;
    Gen gen(a.count("seed") ? std::stoull(a["seed"]) : 1);
    if (a.count("corpus")) {
        std::stringstream ss(a["corpus"]);
        std::string dir;
        while (std::getline(ss, dir, ':'))
            loadCorpus(dir, gen.seeds);
    }
    std::string saveDir = a.count("save") ? a["save"] : "";
    Lines lb, lu;
    uint64_t reported = 0;
    for (uint64_t i = 0; i < total; i++) {
        // The repeats are weights: half blobs, a quarter programs, and an eighth each of JSON and
        // base64.
        static const char kinds[] = {'B', 'B', 'B', 'B', 'J', 'P', 'P', '6'};
        char kind = kinds[gen.below(8)];
        Bytes in = kind == 'B' ? gen.blob() : kind == 'J' ? gen.json() : kind == 'P' ? gen.program() : gen.b64();
        // Both sides are run even if the first one fails, so each input is tried on both and each
        // failure is seen. When both die, the message names the bundled side.
        bool okB = bu.run(kind, in, lb);
        bool okU = up.run(kind, in, lu);
        fig.inputs++;
        fig.perKind[kindIndex(kind)]++;
        if (!okB || !okU) {
            std::printf("%s side died (sanitizer report or crash) on input %c %s\n", okB ? "upstream" : "bundled",
                        kind, toHex(in).c_str());
            save(saveDir, kind, in, i);
            failed++;
            if (!okB)
                bu.restart();
            if (!okU)
                up.restart();
            // No comparison is made, since the lines of at least one side are incomplete.
            continue;
        }
        std::vector<std::string> left = compare(kind, in, lb, lu, known, fig);
        if (!left.empty()) {
            fig.unlisted++;
            // Only the first 20 are printed, but every one is counted and saved.
            if (reported++ < 20)
                report("library", kind, in, lb, lu, left);
            save(saveDir, kind, in, i);
        }
    }
    // Done before the figures, because leaks show only when the process exits. Both sides are
    // ended, even if the first is not clean.
    for (Oracle *o : {&bu, &up})
        if (!o->finish()) {
            std::printf("%s side did not exit cleanly (sanitizer report or crash)\n", o->name().c_str());
            failed++;
        }
    std::printf("library inputs: %llu (blob %llu, JSON %llu, programs %llu, base64 %llu)\n",
                static_cast<unsigned long long>(fig.inputs), static_cast<unsigned long long>(fig.perKind[0]),
                static_cast<unsigned long long>(fig.perKind[1]), static_cast<unsigned long long>(fig.perKind[2]),
                static_cast<unsigned long long>(fig.perKind[3]));
    std::printf("inputs with differences: %llu, differing outputs: %llu, unlisted: %llu\n",
                static_cast<unsigned long long>(fig.differing), static_cast<unsigned long long>(fig.keys),
                static_cast<unsigned long long>(fig.unlisted));
    // Entries with a count of 0 are printed as well; they do not make the run fail.
    std::printf("inputs showing each listed difference:\n");
    printKnown(known);
    // Listed differences leave the result at 0. A failed case, a dead or unclean oracle or an
    // unlisted difference gives 1; errors in the set-up exit with 2.
    return failed || fig.unlisted ? 1 : 0;
}
