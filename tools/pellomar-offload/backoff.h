// backoff: what the last tries found, kept in a small file in the state
// directory between runs, so that an unreachable destination costs a short
// quiet try now and then and a journal line at most once an hour.
#pragma once

#include <cstdint>
#include <string>

namespace offload {

inline constexpr int64_t TELL_AGAIN_S = 3600;
inline constexpr int64_t FIRST_WAIT_S = 180;
inline constexpr int64_t LONGEST_WAIT_S = 1800;

struct BackoffState {
    uint32_t failures = 0;
    int64_t next_try = 0; // wall-clock seconds
    int64_t told = 0;     // when the problem was last said
    int problem = 0;      // transfer's Problem, as a number
    uint64_t network = 0; // the addresses of this machine when it failed
};

BackoffState load_backoff(const std::string& path);
// Written whole under another name first; false with errno set.
bool save_backoff(const std::string& path, const BackoffState& s);
// A fingerprint of this machine's network addresses: a network that comes
// up (the car home again) ends the wait at once.
uint64_t network_fingerprint();

} // namespace offload
