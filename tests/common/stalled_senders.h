// Callers that send the first parts of a large request and then stop, in
// forked children: what a server gathering parts sees from senders that
// hang or die mid-request.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyn::test {

class StalledSenders {
  public:
    // Forks n children; each connects to socket and invokes method of obj
    // with `parts` request parts (each objects x params, of the value
    // flavour, never the last part: no "MsgSize"), one after the other
    // (5 s time-out each), then waits to be killed. Returns at once: a
    // server in this process serves them from its loop meanwhile.
    StalledSenders(const std::string &socket, const char *obj, const char *method, int n,
                   int parts, int objects, int params);
    ~StalledSenders();
    StalledSenders(const StalledSenders &) = delete;
    StalledSenders &operator=(const StalledSenders &) = delete;

    // Takes the statuses the senders reported so far, waiting up to
    // timeoutMs for the next; true once every part of every sender has its
    // status (or no sender is left to report one).
    bool collect(int timeoutMs = 0);
    // The status of every part of every sender (n x parts when all came).
    const std::vector<int> &statuses() const { return statuses_; }
    // SIGKILLs the children and waits for them; safe to repeat.
    void kill();

  private:
    std::vector<pid_t> pids_;
    std::vector<int> statuses_;
    size_t expected_ = 0;
    int fd_ = -1;
};

}  // namespace vyn::test
