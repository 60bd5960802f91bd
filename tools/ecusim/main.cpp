// ecusim: a simulated engine control unit on a pseudo-terminal, for trying
// the logger, its system tests and its benchmarks without an ECU on the desk.
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"
#include "sim.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = ecusim::parse_options(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "ecusim: %s\n", parsed.error.c_str());
        return 2;
    }
    if (parsed.help) {
        const auto help = ecusim::help_text();
        std::fwrite(help.data(), 1, help.size(), stdout);
        return 0;
    }
    ecusim::Simulator sim(std::move(parsed.options));
    return sim.run();
}
