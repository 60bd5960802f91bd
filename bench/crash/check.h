// crash check: what a user would find wrong with a state a cut left.
//
// Every recording verifies (`yurnlog verify`), a block torn by the cut at
// its end told as a warning; none holds samples of another; nothing older
// than the loss window (about a second) is missing; then the logger started
// on it loses nothing more and leaves nothing behind but recordings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "process.h"
#include "states.h"

namespace crash {

constexpr size_t BLOCK = 512;

struct Paths {
    std::string pellomar, ecusim, yurnlog, trace_lib;
};

// What the checks go by.
struct Rules {
    Paths bin;
    int64_t window_ms = 1500;
    bool restart = true;
};

// A recording's name, as the loggers make them.
inline bool is_recording_name(const std::string& name) {
    return name.size() > 8 && name[0] != '.' && name.ends_with(".yurnlog");
}

class Checker {
  public:
    Checker(const Rules& set, const Explored& ex, const std::string& work)
        : set_(set), ex_(ex), work_(work) {}

    // Empty when the state is sound; otherwise what is wrong, one line each.
    // The state is made in a directory of work's; ecu: ecusim at ecu_link,
    // for the logger started on it (none: not started).
    std::vector<std::string> check(const State& s, const Dir& dir, pt::Process* ecu,
                                   const std::string& ecu_link);
    // States whose recording ended in a block torn by the cut.
    size_t torn() const { return torn_; }

  private:
    void verify(const std::string& d, const Dir& dir, const std::vector<std::string>& recs,
                std::vector<std::string>& bad);
    void others_data(const Dir& dir, const std::vector<std::string>& recs,
                     std::vector<std::string>& bad);
    void losses(const CrashPoint& c, const Dir& dir, std::vector<std::string>& bad);
    void restart(const std::string& d, const Dir& dir, const std::string& link,
                 std::vector<std::string>& bad);

    size_t torn_ = 0;
    const Rules& set_;
    const Explored& ex_;
    std::string work_;
};

} // namespace crash
