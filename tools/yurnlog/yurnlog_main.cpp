// yurnlog: the log inspector. Checks that yurnlog files are sound (verify),
// shows what is in them (dump), turns their realtime samples into a CSV
// table (csv) that a spreadsheet, pandas or DuckDB can take, sums up each
// recording (info), draws it as an HTML page (report) and grids one
// channel over two others (table). With a channel definition (--channels)
// the samples are read as named, scaled channels.
//
// Each command is a file of its own (cmd_*.cpp) with its help text; what
// they share, the options table among it, is in cli.cpp. Here: the
// dispatch.
#include <cstdio>
#include <string>
#include <string_view>

#include "cli.h"

#ifndef YURNLOG_VERSION
#define YURNLOG_VERSION "unknown"
#endif

namespace {

using namespace yurnlog::cli;

constexpr std::string_view main_help =
    R"(Usage: yurnlog COMMAND [OPTION]... FILE...
Check, show and export yurnlog files, the logs of the Pellomar ECU logger.

Commands:
  verify FILE...           check that each file is a sound log
  dump [--brief] FILE      show the header and every record
  csv [--out OUT] FILE     write the realtime samples as a CSV table
  csv --channels DEF [--absolute-time] [--out OUT | --out-dir DIR] FILE...
                           the same in named, scaled channels
  info [--channels DEF] [--json] FILE...
                           sum up each recording: identity, start, duration,
                           samples, rate, gaps (and the channels' ranges)
  report --channels DEF -o OUT.html FILE...
                           one HTML page with plots of the channels
  table --channels DEF --x CH --y CH --z CH FILE...
                           a CSV grid: the mean of Z in each cell of X by Y
  follow [--channels DEF] [--json] [--from-start] DIR|FILE
                           print the samples of the recording being made
                           as they are recorded
  watch [--channels DEF] DIR
                           a terminal dashboard of the recording being made

Options:
  -h, --help               show this help; 'yurnlog COMMAND --help' for a command
      --version            show the version

Exit status: 0 when every file is sound, 1 when a defect was found,
2 for a usage error or a file that cannot be read.
)";

const Command* const commands[] = {&verify_command, &dump_command,   &csv_command,
                                   &info_command,   &report_command, &table_command,
                                   &follow_command, &watch_command};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print(stderr, main_help);
        return EXIT_TROUBLE;
    }
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help") {
        print(stdout, main_help);
        return EXIT_SOUND;
    }
    if (first == "--version") {
        std::printf("yurnlog %s\n", YURNLOG_VERSION);
        return EXIT_SOUND;
    }
    for (const Command* c : commands) {
        if (first != c->name) continue;
        std::string error;
        const auto args = parse(c->name, argc - 2, argv + 2, error);
        if (!args) return usage_error(c->name, error);
        if (args->help) {
            print(stdout, c->help);
            return EXIT_SOUND;
        }
        return c->run(*args);
    }
    return usage_error("", "unknown command '" + std::string(first) + "'");
}
