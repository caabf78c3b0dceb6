// vynmsg: framework messages from the shell. Encodes and decodes the JSON
// form of messages, renders their JSON text, sends them to bus objects,
// serves a sample object and a stand-in web socket daemon.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace {

// Entry point that picks the subcommand. main first takes the global options in front of the
// command name, storing the socket in the shared gSocket, then looks the name up in kCommands and
// hands over the remaining arguments. The exit status of the process is what the command returns,
// or kExitUsage when no command could be chosen.
constexpr char kUsage[] =
    "Usage: vynmsg [-s SOCKET] COMMAND [ARGS]\n"
    "Commands:\n"
    "  encode [-o OUT] [FILE]                      JSON document -> blob file\n"
    "  decode [--kind KIND] [-o OUT] [FILE]        blob file -> JSON document\n"
    "                    (KIND: message, status, notify, flat, wsd, polld)\n"
    "  render [-o OUT] [FILE]                      message -> the library's JSON text\n"
    "  send OBJECT METHOD FILE [-t SECONDS] [--dump-parts DIR]\n"
    "                                              send a message, print the answers\n"
    "  serve OBJECT                                serve a sample object (echo, status,\n"
    "                                              echo_polld)\n"
    "  serve polld [--silent]                      stand-in polling daemon: prints each\n"
    "                                              request with its timers\n"
    "  serve wsd                                   stand-in web socket daemon: prints\n"
    "                                              each status notification it receives\n"
    "  status ID TYPE TEXT                         send a status notification to \"wsd\"\n"
    "  monitor                                     print the bus traffic, one JSON line each\n"
    "  poll OP FILE                                send a polld document to \"polld\"\n"
    "                                              with ubusMsgToPolld\n"
    "  -s, --socket SOCKET  bus socket for send, serve, status, monitor and poll (also\n"
    "                       accepted after the command)\n"
    "  --version            print the version (the library's, which it is built from)\n"
    "Documents are valid UTF-8 JSON: a text that is not valid UTF-8 is written, and\n"
    "may be given, as {\"hex\": \"<lower-case hex of its bytes>\"} in place of the string.\n"
    "'vynmsg COMMAND --help' describes a command. Exit status: 0 done, 1 bus or peer\n"
    "failure, 2 bad usage or bad document (one line on standard error says why).\n";

// One row of the dispatch table; run gets an argument vector whose first entry is the command's
// own name and returns the exit status.
struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

// A new command needs a row here to be reachable and a line in kUsage to be listed; the two are
// not tied together.
constexpr Command kCommands[] = {
    {"encode", vyn::vynmsg::cmdEncode},
    {"decode", vyn::vynmsg::cmdDecode},
    {"render", vyn::vynmsg::cmdRender},
    {"send", vyn::vynmsg::cmdSend},
    {"serve", vyn::vynmsg::cmdServe},
    {"status", vyn::vynmsg::cmdStatus},
    {"monitor", vyn::vynmsg::cmdMonitor},
    {"poll", vyn::vynmsg::cmdPoll},
};

}  // namespace

int main(int argc, char **argv) {
    using namespace vyn::vynmsg;
    // A reader that has gone is a failed write, said in one line, not a
    // silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    initOutput();
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, out());
            return kExitOk;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::fputs("vynmsg " VYN_VERSION "\n", out());
            return kExitOk;
        }
        if (std::strcmp(arg, "-s") == 0 || std::strcmp(arg, "--socket") == 0) {
            if (i + 1 >= argc)
                return report(kExitUsage, nullptr, "option '%s' needs a value", arg);
            gSocket = argv[++i];
        } else if (std::strncmp(arg, "--socket=", 9) == 0) {
            gSocket = arg + 9;
        } else if (std::strncmp(arg, "-s", 2) == 0) {
            gSocket = arg + 2;
        } else {
            return report(kExitUsage, nullptr, "unknown option '%s' (see 'vynmsg --help')", arg);
        }
    }
    if (i >= argc)
        return report(kExitUsage, nullptr, "no command given (see 'vynmsg --help')");
    if (std::strcmp(argv[i], "help") == 0) {
        std::fputs(kUsage, out());
        return kExitOk;
    }
    for (const Command &c : kCommands)
        if (std::strcmp(argv[i], c.name) == 0)
            return c.run(argc - i, argv + i);
    return report(kExitUsage, nullptr, "unknown command '%s' (see 'vynmsg --help')", argv[i]);
}
