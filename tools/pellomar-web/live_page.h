// live_page: the page of /live: the report's charts (dygraphs, inlined, so
// that a phone on the board's own Wi-Fi needs no other network), fed by
// /live/events.
#pragma once

#include <string>

#include "report.h"

namespace pellomar_web {

// Without the library the page says that it cannot draw, and shows the
// figures alone.
[[nodiscard]] std::string live_page(const yurnlog::ReportLibrary* library);

} // namespace pellomar_web
