// Prints one table of the library's speed from the JSON files that Google
// Benchmark writes (--benchmark_out): cost per parameter of each kind of work
// at 10^2 and 10^4 objects of 10 parameters, each library figure beside the
// same work done with plain blobmsg calls in the same run; then each walk
// over the records against its floor, the plain walk over them (writing as
// much as the work does, for a work that writes). Figures of the other
// benchmarks (the bus, the object lists) follow as they were reported,
// each bus figure with its ratio to the plain relay floor measured beside it.
// Rows whose benchmarks count the fresh page faults of their calls show
// those too, in a table of their own.
//
// Usage: speed_table results.json...
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json-c/json.h>

namespace {

// One row of the table: the benchmark family of the library's code and,
// for codec work, the family doing the same work with plain blobmsg calls.
// Both take the number of objects as their argument (or, with perObject
// set, that many times it) and report the counter per parameter (by default
// "ns_per_param"). A row with `less` shows both figures minus that family's
// (a part of the work measured alone). A row whose benchmarks did not run
// says so.
struct Row {
    const char *work;
    const char *library;
    const char *direct;   // nullptr: no plain-blobmsg counterpart
    const char *less;     // nullptr: the figures as measured
    const char *target;   // the design's goal, shown beside the row
    int perObject = 1;    // benchmark argument per object
    const char *counter = "ns_per_param";
};

constexpr Row kRows[] = {
    {"encode", "BM_Encode", "BM_EncodeDirectBlobmsg", nullptr, "<= 150 ns"},
    {"  in parts, as sent", "BM_EncodeInParts", nullptr, nullptr, nullptr},
    {"decode", "BM_Decode", "BM_DecodeDirectBlobmsg", nullptr, nullptr},
    {"  record allocation", "BM_DecodeAllocationOnly", nullptr, nullptr, nullptr},
    {"  walk (less allocation)", "BM_Decode", "BM_DecodeDirectBlobmsg", "BM_DecodeAllocationOnly",
     "<= 40 ns"},
    // The walks themselves, records handed to an add that keeps nothing.
    {"  walk, nothing kept", "BM_DecodeWalk", "BM_DecodeWalkDirectBlobmsg", nullptr, "<= 1.2x"},
    {"JSON rendering", "BM_GetJsonFormat", "BM_BlobmsgFormatJsonIndent", nullptr, ">= 1000 MB/s"},
    // The polling benchmarks count items: one per parameter, with its timer.
    {"polling encode", "BM_PolldEncode", "BM_PolldEncodeDirectBlobmsg", nullptr, nullptr, 10,
     "ns_per_item"},
    {"send round trip", "BM_SendRoundTrip", nullptr, nullptr, nullptr},
    {"daemon throughput", "BM_DaemonThroughput", nullptr, nullptr, nullptr},
};

constexpr int kObjects[] = {100, 10000};

// The floor of every walk over the records: a plain walk over the same
// records reading each parameter's name and value and nothing else, as a
// C caller's list loops do, and the same walk prefetching the records ahead
// as the library's walks do. A work that writes a blob or a text has a floor
// of its own: the prefetching walk storing as many bytes, in the same kind
// of place (at 10^4 objects the output is as far from the caches as the
// records). Each row that walks the records is shown against its floor of
// the same size; at 10^4 objects its budget is that floor plus its own
// figure at 10^2: the walk may add the memory it must reach and nothing else.
struct WalkRow {
    const char *work;
    const char *family;
    bool floor = false;  // a floor row: no budget
    int perObject = 1;
    const char *counter = "ns_per_param";
    const char *writes = nullptr;  // the floor of a work that writes, under it
};
constexpr const char *kPrefetchingFloor = "BM_PlainWalkPrefetching";
constexpr WalkRow kWalkRows[] = {
    {"plain walk", "BM_PlainWalk", true},
    {"  prefetching", kPrefetchingFloor, true},
    {"encode", "BM_Encode", false, 1, "ns_per_param", "BM_WalkWritingBlob"},
    {"  walk writing as much", "BM_WalkWritingBlob", true},
    {"  in parts, as sent", "BM_EncodeInParts"},
    {"JSON rendering", "BM_GetJsonFormat", false, 1, "ns_per_param", "BM_WalkWritingText"},
    {"  walk writing as much", "BM_WalkWritingText", true},
    {"polling encode", "BM_PolldEncode", false, 10, "ns_per_item", "BM_PolldWalkWritingBlob"},
    {"  walk writing as much", "BM_PolldWalkWritingBlob", true, 10, "ns_per_item"},
};

struct Result {
    std::string executable;
    std::string runName;
    double realTime = 0;
    std::string unit;
    std::string label;
    std::map<std::string, double> counters;  // bytes_per_second, ns_per_param, ...
    bool median = false;
};

// Family name and first numeric argument of a run name such as
// "BM_SendRoundTrip/100/real_time"; -1 when it has no argument.
void splitName(const std::string &run, std::string &family, long &arg) {
    size_t slash = run.find('/');
    family = run.substr(0, slash);
    arg = -1;
    while (slash != std::string::npos) {
        size_t next = run.find('/', slash + 1);
        std::string part = run.substr(slash + 1, next == std::string::npos ? std::string::npos : next - slash - 1);
        if (!part.empty() && part.find_first_not_of("0123456789") == std::string::npos) {
            arg = std::strtol(part.c_str(), nullptr, 10);
            return;
        }
        slash = next;
    }
}

const char *text(json_object *o, const char *key) {
    json_object *v;
    return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "";
}

// The allocator setting the benchmarks ran with, from their context
// ("defaults" or "tuned", bench/bench_message.h); empty when none said.
std::string g_allocator;

bool load(const char *path, std::vector<Result> &out) {
    json_object *root = json_object_from_file(path);
    if (root == nullptr) {
        std::fprintf(stderr, "speed_table: cannot read %s\n", path);
        return false;
    }
    json_object *context, *list;
    std::string exe;
    if (json_object_object_get_ex(root, "context", &context)) {
        exe = text(context, "executable");
        if (g_allocator.empty())
            g_allocator = text(context, "allocator");
        exe = exe.substr(exe.rfind('/') + 1);
    }
    if (json_object_object_get_ex(root, "benchmarks", &list)) {
        // A median (of repetitions) replaces the single runs of its name.
        std::map<std::string, size_t> at;
        for (size_t i = 0, n = json_object_array_length(list); i < n; ++i) {
            json_object *b = json_object_array_get_idx(list, i);
            const std::string runType = text(b, "run_type");
            const bool median = runType == "aggregate" && std::strcmp(text(b, "aggregate_name"), "median") == 0;
            if (runType == "aggregate" && !median)
                continue;
            json_object *err;
            if (json_object_object_get_ex(b, "error_occurred", &err) && json_object_get_boolean(err))
                continue;
            Result r;
            r.executable = exe;
            r.runName = text(b, "run_name");
            r.unit = text(b, "time_unit");
            r.label = text(b, "label");
            r.median = median;
            json_object_object_foreach(b, key, value) {
                if (std::strcmp(key, "real_time") == 0)
                    r.realTime = json_object_get_double(value);
                else if (json_object_is_type(value, json_type_double) &&
                         std::strcmp(key, "cpu_time") != 0)
                    r.counters[key] = json_object_get_double(value);
            }
            auto found = at.find(r.runName);
            if (found == at.end()) {
                at[r.runName] = out.size();
                out.push_back(r);
            } else if (median || !out[found->second].median) {
                out[found->second] = r;
            }
        }
    }
    json_object_put(root);
    return true;
}

class Table {
  public:
    explicit Table(std::vector<Result> results) : results_(std::move(results)) {}

    // ns per parameter (counter) of family at argument arg; NAN when not
    // measured.
    double perParam(const char *family, long arg, const char *counter = "ns_per_param") {
        const Result *r = find(family, arg);
        if (r == nullptr)
            return NAN;
        auto c = r->counters.find(counter);
        return c == r->counters.end() ? NAN : c->second * 1e9;
    }
    // A counter of family at argument arg as reported; NAN when absent.
    double counter(const char *family, long arg, const char *name) {
        const Result *r = find(family, arg);
        if (r == nullptr)
            return NAN;
        auto c = r->counters.find(name);
        return c == r->counters.end() ? NAN : c->second;
    }
    double bytesPerSecond(const char *family, long arg) {
        const Result *r = find(family, arg);
        if (r == nullptr)
            return NAN;
        auto c = r->counters.find("bytes_per_second");
        return c == r->counters.end() ? NAN : c->second;
    }
    bool has(const char *family) {
        for (const Result &r : results_)
            if (familyOf(r) == family)
                return true;
        return false;
    }
    // Results no row has shown, in the order read.
    std::vector<const Result *> rest() const {
        std::vector<const Result *> left;
        for (const Result &r : results_)
            if (shown_.count(&r) == 0)
                left.push_back(&r);
        return left;
    }
    void markFamily(const char *family) {
        for (const Result &r : results_)
            if (familyOf(r) == family)
                shown_.insert(&r);
    }

  private:
    static std::string familyOf(const Result &r) {
        std::string family;
        long arg;
        splitName(r.runName, family, arg);
        return family;
    }
    const Result *find(const char *family, long wanted) {
        for (const Result &r : results_) {
            std::string f;
            long arg;
            splitName(r.runName, f, arg);
            if (f == family && arg == wanted)
                return &r;
        }
        return nullptr;
    }

    std::vector<Result> results_;
    std::set<const Result *> shown_;
};

void cell(double v, const char *format) {
    if (std::isnan(v))
        std::printf("%10s", "-");
    else
        std::printf(format, v);
}

// whole - part, or NAN (shown "-") when the part is most of the whole: then
// the difference is within the run-to-run spread of the two figures.
double difference(double whole, double part) {
    if (part == 0)
        return whole;
    return whole - part < 0.1 * whole ? NAN : whole - part;
}

void printRows(Table &t) {
    std::printf("ns per parameter, value-flavour messages of N objects x 10 parameters;\n"
                "blobmsg = the same work with plain blobmsg calls, same run; ratio = library / blobmsg;\n"
                "a part less than a tenth of the whole is not told apart from the spread (-)\n\n");
    std::printf("%-24s", "");
    for (int n : kObjects)
        std::printf(" | %-30s", (std::to_string(n) + " objects").c_str());
    std::printf(" | %-10s | %s\n", "library MB/s", "goal");
    std::printf("%-24s", "work");
    for (size_t i = 0; i < sizeof(kObjects) / sizeof(kObjects[0]); ++i)
        std::printf(" | %10s%10s%10s", "library", "blobmsg", "ratio");
    std::printf(" | %6d obj |\n", kObjects[1]);
    for (const Row &row : kRows) {
        std::printf("%-24s", row.work);
        const bool pending = !t.has(row.library);
        if (pending && (row.direct == nullptr || !t.has(row.direct))) {
            std::printf(" | not measured\n");
            continue;
        }
        t.markFamily(row.library);
        if (row.direct)
            t.markFamily(row.direct);
        for (int n : kObjects) {
            const long arg = static_cast<long>(n) * row.perObject;
            const double less = row.less ? t.perParam(row.less, arg, row.counter) : 0;
            const double lib = difference(t.perParam(row.library, arg, row.counter), less);
            const double direct =
                row.direct ? difference(t.perParam(row.direct, arg, row.counter), less) : NAN;
            std::printf(" | ");
            cell(lib, "%10.1f");
            cell(direct, "%10.1f");
            cell(lib / direct, "%9.2fx");
        }
        if (pending) {
            std::printf(" | %s not measured\n", row.library);
            continue;
        }
        std::printf(" | ");
        cell(row.less ? NAN : t.bytesPerSecond(row.library, static_cast<long>(kObjects[1]) * row.perObject) / 1e6,
             "%10.0f");
        std::printf(" | %s\n", row.target ? row.target : "");
    }
}

void printWalkRows(Table &t) {
    if (!t.has(kPrefetchingFloor))
        return;
    std::printf("\nrecord walks against the floor: the plain walk over the same records (each parameter's\n"
                "name and value read, nothing else), without and with the library's prefetching, and\n"
                "under a work that writes a blob or a text the prefetching walk writing as many bytes;\n"
                "over = figure - the row's floor of the same size (that walk writing, else the\n"
                "prefetching walk); budget = that floor at %d objects + own figure at %d,\n"
                "left = budget - figure at %d (negative: over budget)\n\n",
                kObjects[1], kObjects[0], kObjects[1]);
    std::printf("%-24s", "work");
    for (int n : kObjects)
        std::printf(" | %-20s", (std::to_string(n) + " objects").c_str());
    std::printf(" | %-20s\n", "budget at 10000");
    std::printf("%-24s", "");
    for (size_t i = 0; i < sizeof(kObjects) / sizeof(kObjects[0]); ++i)
        std::printf(" | %10s%10s", "ns", "over");
    std::printf(" | %10s%10s\n", "ns", "left");
    for (const WalkRow &row : kWalkRows) {
        std::printf("%-24s", row.work);
        if (!t.has(row.family)) {
            std::printf(" | not measured\n");
            continue;
        }
        t.markFamily(row.family);
        // A work's floor: the walk writing as much when it was measured.
        const bool writes = row.writes != nullptr && t.has(row.writes);
        auto floorAt = [&](size_t i) {
            return writes ? t.perParam(row.writes, static_cast<long>(kObjects[i]) * row.perObject, row.counter)
                          : t.perParam(kPrefetchingFloor, kObjects[i]);
        };
        double own[2];
        for (size_t i = 0; i < 2; ++i) {
            own[i] = t.perParam(row.family, static_cast<long>(kObjects[i]) * row.perObject, row.counter);
            std::printf(" | ");
            cell(own[i], "%10.1f");
            cell(row.family == kPrefetchingFloor ? NAN : own[i] - floorAt(i), "%+10.1f");
        }
        if (row.floor) {
            std::printf(" |\n");
            continue;
        }
        const double budget = floorAt(1) + own[0];
        std::printf(" | ");
        cell(budget, "%10.1f");
        cell(budget - own[1], "%+10.1f");
        std::printf("\n");
    }
}

// The fresh page faults per call ("faults_per_call") of the rows whose
// benchmarks count them: pages the kernel mapped in for the process while
// the timed loop ran, 0 when a call reuses memory the process already has.
constexpr const char *kFaults = "faults_per_call";

void printFaultRows(Table &t) {
    bool any = false;
    for (const Row &row : kRows) {
        for (int n : kObjects) {
            const long arg = static_cast<long>(n) * row.perObject;
            if (!std::isnan(t.counter(row.library, arg, kFaults)) ||
                (row.direct && !std::isnan(t.counter(row.direct, arg, kFaults))))
                any = true;
        }
    }
    if (!any)
        return;
    std::printf("\nfresh page faults per call (pages the kernel mapped in while it ran; 0: the call\n"
                "reuses memory the process has)%s%s\n\n",
                g_allocator.empty() ? "" : ", allocator: ", g_allocator.c_str());
    std::printf("%-24s", "work");
    for (int n : kObjects)
        std::printf(" | %-20s", (std::to_string(n) + " objects").c_str());
    std::printf("\n%-24s", "");
    for (size_t i = 0; i < sizeof(kObjects) / sizeof(kObjects[0]); ++i)
        std::printf(" | %10s%10s", "library", "blobmsg");
    std::printf("\n");
    for (const Row &row : kRows) {
        if (row.less != nullptr)
            continue;  // the same benchmarks as a row above
        double lib[2], direct[2];
        bool counted = false;
        for (size_t i = 0; i < 2; ++i) {
            const long arg = static_cast<long>(kObjects[i]) * row.perObject;
            lib[i] = t.counter(row.library, arg, kFaults);
            direct[i] = row.direct ? t.counter(row.direct, arg, kFaults) : NAN;
            counted = counted || !std::isnan(lib[i]) || !std::isnan(direct[i]);
        }
        if (!counted)
            continue;
        std::printf("%-24s", row.work);
        for (size_t i = 0; i < 2; ++i) {
            std::printf(" | ");
            cell(lib[i], "%10.2f");
            cell(direct[i], "%10.2f");
        }
        std::printf("\n");
    }
}

// The same run of a "/floor" benchmark beside a "/bus" one (the bus
// benchmark's plain relay over the same frames), or nullptr.
const Result *floorOf(const std::vector<const Result *> &results, const Result &r) {
    const size_t at = r.runName.find("/bus");
    if (at == std::string::npos)
        return nullptr;
    std::string name = r.runName;
    name.replace(at, 4, "/floor");
    for (const Result *other : results)
        if (other->executable == r.executable && other->runName == name)
            return other;
    return nullptr;
}

// Everything else as reported: time per iteration and its counters, and for
// a bus figure with a floor beside it, the ratio of the times (and of the
// medians per call when both report "p50_us").
void printRest(const Table &t) {
    const std::vector<const Result *> rest = t.rest();
    std::string exe;
    for (const Result *r : rest) {
        if (r->executable != exe) {
            exe = r->executable;
            std::printf("\n%s\n", exe.c_str());
        }
        std::printf("  %-44s %12.1f %-3s", r->runName.c_str(), r->realTime, r->unit.c_str());
        for (const auto &[key, value] : r->counters) {
            if (key == kFaults)
                std::printf("  %.2f faults/call", value);
            else if (key == "bytes_per_second")
                std::printf("  %.1f MB/s", value / 1e6);
            else if (key.rfind("ns_per_", 0) == 0)  // an inverted rate: seconds per item
                std::printf("  %.1f ns/%s", value * 1e9, key.c_str() + 7);
            else
                std::printf("  %s=%.6g", key.c_str(), value);
        }
        if (!r->label.empty())
            std::printf("  (%s)", r->label.c_str());
        if (const Result *floor = floorOf(rest, *r)) {
            if (r->unit == floor->unit && floor->realTime > 0)
                std::printf("  %.2fx floor", r->realTime / floor->realTime);
            auto p50 = r->counters.find("p50_us"), floorP50 = floor->counters.find("p50_us");
            if (p50 != r->counters.end() && floorP50 != floor->counters.end() && floorP50->second > 0)
                std::printf(", p50 %.2fx", p50->second / floorP50->second);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s results.json...\n", argv[0]);
        return 2;
    }
    std::vector<Result> results;
    bool ok = true;
    for (int i = 1; i < argc; ++i)
        ok = load(argv[i], results) && ok;
    Table table(std::move(results));
    printRows(table);
    printWalkRows(table);
    printFaultRows(table);
    printRest(table);
    return ok ? 0 : 1;
}
