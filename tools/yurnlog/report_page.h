// report_page: the style and the script every report page carries (after
// the plotting library's own), as text to inline.
#pragma once

#include <string_view>

namespace yurnlog {

extern const std::string_view page_style;
extern const std::string_view page_script;

} // namespace yurnlog
