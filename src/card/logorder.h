// logorder: the order the recordings on the card were made in.
//
// The order file .Pellomar-order, shared by every logger on the card: a
// line for each recording as it is named, so that "oldest" is the order the
// recordings were made in, whatever the clocks said (a board without a
// clock, a clock once set in the future). Appended, read back into a table,
// rewritten without the names that are gone. Above the log directory
// (logdir); card care (cardcare) and the file's creation (logfile) call it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/lognames.h"

inline constexpr char yurnlog_order_name[] = ".Pellomar-order";

// Names this logger made in this run that could not be added to the order,
// the last few: they rank as the newest while it runs.
inline constexpr size_t YURNLOG_ORDER_MISSED_MAX = 16;

// All of the module's state, reset in one (logorder_state_reset): how much
// of the tables (apart, in logorder.cpp) the last load filled.
struct logorder_state_t {
    size_t yurnlog_order_count; // names in the table
    uint32_t yurnlog_order_lines;
    bool yurnlog_order_overflow; // more names than the table holds
    size_t yurnlog_order_steps;  // entries in the table of times (logorder.cpp)
    // Adding to the order fails (told once until it works again).
    bool yurnlog_order_failing;
    char yurnlog_order_missed[YURNLOG_ORDER_MISSED_MAX][YURNLOG_FILENAME_MAX + 1];
    size_t yurnlog_order_missed_next;
};
extern logorder_state_t logorder_state;

// With the directory locked: adds the name at the end, on a line of its own
// even after a torn line, and syncs it, so that a recording is named only
// once it is in the order. `create`: make the file if there is none (a
// logger that keeps space free does; every logger keeps it once it is
// there). Only a regular file is taken. A name that cannot be added is
// still made: told once (with the path) until adding works again, and kept
// as one of this run's.
void yurnlog_order_append(const char* name, bool create);

// With the directory locked: reads the order file into the table, the last
// line of each name only (a name made again after its file was deleted).
void yurnlog_order_load();
// A name's place in the loaded order, lower for older: twice its line for a
// name the order holds. One it does not hold (made before the order was
// kept, with the order lost, or when it could not be added) ranks by the
// time in its name: just before the first line whose name is later than
// it and every line before. One this logger made in this run and could not
// add, or one past what the table could hold, ranks as the newest
// (UINT64_MAX). The name is noted as one whose file is there.
[[nodiscard]] uint64_t yurnlog_order_rank(const char* name);
// With the directory locked, after the ranks of all the directory's names:
// rewrites the order file without the names whose files are gone, when
// they make up most of it.
void yurnlog_order_tidy();

// The table as at start-up, for tests and fuzzers that run many cases in
// one process.
void logorder_state_reset();
