// report: one self-contained HTML page that draws recordings in channels.
//
// The page carries everything it needs (the charting library, its style and
// the data), so that it opens offline from a card on any laptop. The
// library is dygraphs from Debian's libjs-dygraphs, read when the report is
// written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "recording.h"

#ifndef YURNLOG_DYGRAPHS_DIR
#define YURNLOG_DYGRAPHS_DIR "/usr/share/javascript/dygraphs"
#endif

namespace yurnlog {

struct ReportLibrary {
    std::string dir;
    std::string script;       // dygraph.min.js
    std::string style;        // dygraph.css
    std::string synchronizer; // extras/synchronizer.js: zoom and selection in step
};

// Reads the library from $YURNLOG_DYGRAPHS or YURNLOG_DYGRAPHS_DIR.
[[nodiscard]] bool load_report_library(ReportLibrary& library, std::string& error);

// Text in HTML: the header texts come from the ECU, and need not be UTF-8
// (shown escaped, as on a terminal, so that the page stays valid UTF-8).
[[nodiscard]] std::string html(std::string_view text);
// A number of a page's data with `digits` decimals; null when not finite.
void number(std::string& out, double v, int digits);

// The page of the recordings.
[[nodiscard]] std::string report_page(const Definition& def,
                                      const std::vector<Recording>& recordings,
                                      const ReportLibrary& library);
// Writes the page aside and renames it to `path` when whole; never over one
// of the `inputs`.
[[nodiscard]] bool write_report(const std::string& path, const Definition& def,
                                const std::vector<Recording>& recordings,
                                const ReportLibrary& library,
                                const std::vector<std::string>& inputs, std::string& error);

} // namespace yurnlog
