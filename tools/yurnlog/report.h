// report: one self-contained HTML page that draws recordings in channels.
//
// The page carries everything it needs (the charting library, its style and
// the data), so that it opens offline from a card on any laptop. The
// library is dygraphs from Debian's libjs-dygraphs, read when the report is
// written.
#pragma once

#include <string>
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

// Writes the page aside and renames it to `path` when whole; never over one
// of the `inputs`.
[[nodiscard]] bool write_report(const std::string& path, const Definition& def,
                                const std::vector<Recording>& recordings,
                                const ReportLibrary& library,
                                const std::vector<std::string>& inputs, std::string& error);

} // namespace yurnlog
