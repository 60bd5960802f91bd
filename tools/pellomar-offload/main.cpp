// pellomar-offload: sends the board's closed recordings home, once a run.
#include <string>
#include <vector>

#include "offload.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const offload::Parsed p = offload::parse_command_line(args);
    if (!p.settings) return p.exit_status;
    return p.settings->setup.empty() ? offload::run_offload(*p.settings)
                                     : offload::run_setup(*p.settings);
}
