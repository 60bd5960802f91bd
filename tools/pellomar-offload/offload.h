// offload: one run, sending what waits; and --setup.
#pragma once

#include "settings.h"

namespace offload {

inline constexpr int EXIT_UNREACHABLE = 75; // EX_TEMPFAIL: the unit takes it as no failure

int run_offload(const Settings& s);
int run_setup(const Settings& s);

} // namespace offload
