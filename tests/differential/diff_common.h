// Shared by the two comparison drivers: the list of known differences, the
// random source, hex helpers and the figures they print.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../common/hex.h"

namespace differential {

using Bytes = std::vector<uint8_t>;

inline std::string toHex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

using vyn::test::fromHex;

// One known difference (differences.txt): a row of the README's table of
// differences, the outputs it may change (a regular expression over the
// keys of the library comparison, or over the step of the daemon
// comparison), and the name of the rule that says whether an input can
// show it. Tab-separated: id, side (lib or bus), keys, rule, README row.
struct Known {
    std::string id, side, keys, rule, row;
    std::regex keyRe;
    uint64_t seen = 0;
};

// The rows of a tab-separated file, without empty lines and # comments.
inline std::vector<std::vector<std::string>> readTable(const std::string &path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, '\t');)
            f.push_back(part);
        rows.push_back(std::move(f));
    }
    return rows;
}

inline std::vector<Known> loadKnown(const std::string &path, const std::string &side)
{
    std::vector<Known> list;
    for (const auto &f : readTable(path)) {
        if (f.size() != 5) {
            std::fprintf(stderr, "%s: a line without 5 tab-separated fields\n", path.c_str());
            std::exit(2);
        }
        if (f[1] != side)
            continue;
        Known k;
        k.id = f[0];
        k.side = f[1];
        k.keys = f[2];
        k.rule = f[3];
        k.row = f[4];
        k.keyRe = std::regex(k.keys);
        list.push_back(std::move(k));
    }
    return list;
}

// Reads "name value" arguments into a map; "--name value" on the command line.
// Exits with the usage line when one of the required names is missing.
inline std::map<std::string, std::string> args(int argc, char **argv, const char *usage)
{
    std::map<std::string, std::string> a;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k.rfind("--", 0) == 0)
            k = k.substr(2);
        a[k] = argv[i + 1];
    }
    for (const char *need : {"bundled", "upstream", "list"})
        if (!a.count(need)) {
            std::fprintf(stderr, "usage: %s\n", usage);
            std::exit(2);
        }
    return a;
}

inline void printKnown(const std::vector<Known> &list)
{
    for (const Known &k : list)
        std::printf("  %-12s %10llu  %s\n", k.id.c_str(), static_cast<unsigned long long>(k.seen), k.row.c_str());
}

}  // namespace differential
