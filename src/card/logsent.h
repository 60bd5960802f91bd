// logsent: which recordings on the card were sent home.
//
// The manifest .Pellomar-sent, written by pellomar-offload in the log
// directory: a line "NAME SIZE MTIME_NS" for each recording the far side
// holds whole, the size and modification time (nanoseconds since the
// epoch) telling that recording from a later one of the same name. Read
// only, into a table, so that card care deletes what was sent first. Above
// the log directory (logdir); card care (cardcare) calls it.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char yurnlog_sent_name[] = ".Pellomar-sent";

// All of the module's state, reset in one (logsent_state_reset): how much
// of the table (apart, in logsent.cpp) the last load filled.
struct logsent_state_t {
    size_t yurnlog_sent_count; // lines in the table
    bool yurnlog_sent_exists;  // there is a manifest: recordings are being sent
};
extern logsent_state_t logsent_state;

// Reads the manifest into the table. Lines cut short by a power cut (no
// line feed, or not of that form) count for nothing; a card with more lines
// than the table holds has its newest ones taken as not sent.
void yurnlog_sent_load();
// Whether the loaded manifest names the recording `name` of the log
// directory as it is now (its size and time looked at only for a name the
// manifest holds).
[[nodiscard]] bool yurnlog_was_sent(const char* name);
// true when the loaded manifest exists, so that a deletion of one never
// sent is worth saying.
[[nodiscard]] bool yurnlog_sent_kept();

// The table as at start-up, for tests and fuzzers that run many cases in
// one process.
void logsent_state_reset();
