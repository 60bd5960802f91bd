// yurnlog report: the recordings drawn on one self-contained HTML page.
#include <cstdio>

#include "cli.h"
#include "output_file.h"
#include "report.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view report_help =
    R"(Usage: yurnlog report --channels DEF -o OUT.html FILE...
Write one self-contained HTML page (it opens offline, with nothing beside
it) that shows each recording: its identity and summary, then plots of its
channels against the time since it began, the channel groups of DEF each on
one plot, every other channel on its own (but those with plot = false, such
as a sample counter), and a heat map of each [[table]] of DEF. Several
recordings begin with a line each, a link to its section, and the heat maps
over them all; a recording's plots are drawn when it comes near the window.
Drag across a plot to zoom (all plots of a recording follow), double-click
to zoom out; the values under the pointer are shown above each plot. A long
recording opens as each pixel's minimum and maximum, every sample once
zoomed in. A gap in a recording is a break in the lines; flags are steps on
a 0/1 axis. OUT.html#t=FROM-TO opens zoomed to those seconds. The charting
library (dygraphs, Debian's libjs-dygraphs) is read from
)" YURNLOG_DYGRAPHS_DIR R"( or the folder in $YURNLOG_DYGRAPHS.

      --channels DEF     the channel definition (required)
  -o, --out OUT.html     the page to write (required)
  -h, --help             show this help

Exit status: 0 when every file is sound, 1 when a defect was found (the
page shows the sound samples), 2 for a usage error, a file that cannot be
read or written, a definition that does not fit or a missing library.
)";

int report(const Args& a) {
    if (!a.channels) return usage_error("report", "--channels DEF is required");
    if (!a.out) return usage_error("report", "-o OUT.html is required");
    if (a.files.empty()) return usage_error("report", "no file given");
    ReportLibrary library;
    std::string error;
    if (!load_report_library(library, error)) {
        std::fprintf(stderr, "yurnlog report: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    const auto def = definition("report", *a.channels);
    if (!def) return EXIT_TROUBLE;
    if (const std::string why = output::refusal(*a.out, a.files, true); !why.empty()) {
        std::fprintf(stderr, "yurnlog report: %s: %s\n", a.out->c_str(), why.c_str());
        return EXIT_TROUBLE;
    }
    int status = EXIT_SOUND;
    std::vector<Recording> recordings;
    for (const std::string& file : a.files) {
        auto r = take_recording("report", file, &*def, true, status);
        if (r && r->sample_size_error.empty()) recordings.push_back(std::move(*r));
    }
    if (status == EXIT_TROUBLE) return status;
    if (!write_report(*a.out, *def, recordings, library, a.files, error)) {
        std::fprintf(stderr, "yurnlog report: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    return status;
}

} // namespace

const Command report_command{"report", report_help, report};

} // namespace yurnlog::cli
