// transfer: rsync over ssh to the destination, and the far side's word on
// what it holds whole.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "settings.h"

namespace offload {

enum class Problem { none, unreachable, host_key, refused, full, other };

struct Outcome {
    Problem problem = Problem::none;
    std::string detail; // ssh's or rsync's own line about it
    int status = 0;
    // The files a sending run that ended well sent: rsync checked each
    // against the sender's whole-file checksum as it arrived.
    std::set<std::string> sent_and_checked;
};

// ssh as rsync runs it: the key, the pinned host key, no prompt.
std::string ssh_command(const Settings& s);

// Sends the named files of the log directory (their names only). Those the
// far side already had alike by size and time are not sent again.
Outcome send_files(const Settings& s, const std::string& dir,
                   const std::vector<std::string>& names);
// Which of the named files the far side holds whole: the same size and
// checksum, asked of the far side's rsync without sending anything.
std::set<std::string> confirmed_whole(const Settings& s, const std::string& dir,
                                      const std::vector<std::string>& names, Outcome* outcome);

} // namespace offload
