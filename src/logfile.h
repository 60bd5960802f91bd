// logfile: the yurnlog block writer.
//
// One 512-byte block buffer filled with checksummed records and written
// whole, so a file is always a whole number of blocks and a reader can
// resynchronise at any block boundary; the file's name and its clash-free
// creation; syncs that bound what a power cut loses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "yurnlog_format.h"

inline constexpr size_t YURNLOG_FILENAME_MAX = 40;
// The serial as it may appear in a file name; the header keeps it whole.
inline constexpr size_t YURNLOG_NAME_SERIAL_MAX = 12;

extern uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
extern uint8_t* sp;
extern uint16_t pagecrc;
extern int yurnlogfd; // -1 while no log file is open
extern char yurnlog_filename[YURNLOG_FILENAME_MAX + 1];

void sector_write(uint8_t byte);
void sector_write_update_crc(uint8_t byte);
void sector_write_crc_init();
// Ends a record: its check, low byte first.
void sector_write_crc();
void sp_puts(const char* s);
void sp_putss(const char* s1, const char* s2);
void sp_putc(char c);
void sp_putss_c(const char* s1, const char* s2, char c);
char* itoa(char* buf, uint32_t value, uint8_t base, int width);

[[nodiscard]] uint16_t yurnlog_sector_freespace();
void sector_clr_to_end();
void yurnlog_write_block();
void yurnlog_create_file();
void yurnlog_close_file();

// Durability: a written block reaches the card within about a second, with
// at most one fdatasync a second. Called between exchanges, never inside a
// reply wait. A card can take tens of milliseconds over a sync; once a
// second bounds what a power cut loses without costing samples.
inline constexpr int YURNLOG_SYNC_INTERVAL_MS = 1000;
void yurnlog_sync_if_due();
// Counters for benchmarks and tests.
extern uint32_t yurnlog_sync_count;
extern uint32_t yurnlog_blocks_written;

// Sets the parts of the file name: the serial field as the ECU sent it
// (made safe for a name here) and the time text YYYY.MM.DD-hh.mm.ss.
void yurnlog_set_name(const char* serial_field, size_t serial_size, const char* time_text);

// Everything of this module (block buffer and cursor, record check, file
// descriptor, name, sync state, counters) as at start-up, for tests and
// fuzzers that run many cases in one process. Leaves an open file open:
// close it first.
void logfile_state_reset();
