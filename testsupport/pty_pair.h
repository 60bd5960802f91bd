// A pseudo-terminal pair standing in for the serial line: the logger gets
// the slave end (raw, non-blocking, as it opens a real device), the test's
// simulated ECU the master end.
#pragma once

#include <string>

namespace pt {

class PtyPair {
  public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& slave_path() const { return path_; }
    // Hands the master over to its new owner, who closes it.
    int release_master();
    void close_slave();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Reads from fd until `want` has appeared in what was read or the deadline
// passes; returns everything read. Used to watch what a process sends.
std::string read_until(int fd, const std::string& want, int timeout_ms);

} // namespace pt
