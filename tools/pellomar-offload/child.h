// child: a program run with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

namespace offload {

struct ChildResult {
    // The exit status; 128 + the signal when killed; 127 when it could not start.
    int status = 127;
    std::string out;
    std::string err;
};

// Runs argv (its first word looked up on PATH), with `input` on its
// standard input, and collects its standard output and error.
ChildResult run_child(const std::vector<std::string>& argv, const std::string& input = "");

} // namespace offload
