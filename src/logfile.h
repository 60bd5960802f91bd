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
#include <span>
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
// itoa's longest output is the 32 binary digits of the largest value (a
// width pads to at most as many); its buffer holds that and the NUL.
inline constexpr size_t ITOA_MAX_DIGITS = 32;
inline constexpr size_t ITOA_BUF_SIZE = ITOA_MAX_DIGITS + 1;
// value in base 2 to 36, at least |width| digits: zeros in front for a
// negative width, spaces for a positive one. Returns buf.
char* itoa(std::span<char, ITOA_BUF_SIZE> buf, uint32_t value, uint8_t base, int width);

[[nodiscard]] uint16_t yurnlog_sector_freespace();
void sector_clr_to_end();
// Writes the block buffer at the end of the file's whole blocks. A block that
// cannot be written is counted as lost and leaves no hole: the next one goes
// where it would have gone. Told once when writes start failing, once when
// they work again (with the count), and at most once a minute in between.
void yurnlog_write_block();
// Creates the recording's file with the block buffer (the header block) as
// its first block: made without a name (or under a name unique to this
// process) and given its own name only once the header is on the card, so
// that no file without a header is ever seen, not even after a kill, and no
// other logger's file can take its place. The file is locked while it is
// open: no logger deletes it. 1 when the file is open; 0 when no file could
// be made (told once, not at every try, with the reason).
[[nodiscard]] int yurnlog_create_file();
void yurnlog_close_file();
// false: new files always get a temporary name first, as on a file system
// that cannot make unnamed ones (for tests).
extern bool yurnlog_unnamed_files;

// The log directory: the working directory the logger started in, found
// again by its path when the one it had is gone or was replaced (a card
// pulled and put back, remounted at the same path). nullptr: the working
// directory now.
void yurnlog_set_log_dir(const char* path);

// --keep-free: before a recording opens and every few seconds during one,
// the oldest closed recordings in the log directory (any logger's, in the
// order they were made) are deleted until that many bytes are free; 0 turns
// it off. Deleting is done a slice at a time: a little before a recording
// opens, then between exchanges. With nothing left to delete, blocks stop
// being written (and no file is made) below a floor of YURNLOG_FREE_FLOOR,
// or half the amount kept free if that is less, so that the card is never
// filled to the last byte.
inline constexpr uint64_t YURNLOG_FREE_FLOOR = 4ULL << 20;
inline constexpr int YURNLOG_TEND_INTERVAL_MS = 2000;
void yurnlog_set_keep_free(uint64_t bytes);
// false, said on standard error with both sizes, when the log directory's
// file system can never have `bytes` free (`as_given`: the size as the user
// wrote it).
[[nodiscard]] bool yurnlog_keep_free_fits(uint64_t bytes, const char* as_given);
// Between exchanges: keeps space free and checks that the open file is
// still in the log directory. true when the recording must end so that a
// new one can start (the file was removed, or the directory replaced).
[[nodiscard]] bool yurnlog_tend_if_due();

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

// What a name of this logger's says: the time text and the clash number (0
// for the first recording of a second). false for any other name.
struct yurnlog_name_parts {
    char time_text[20];
    uint32_t clash;
};
[[nodiscard]] bool yurnlog_parse_name(const char* name, yurnlog_name_parts* parts);

// Everything of this module (block buffer and cursor, record check, file
// descriptor, name, sync state, counters, the log directory, keep-free and
// what is being told) as at start-up, for tests and fuzzers that run many
// cases in one process. Leaves an open file open: close it first.
void logfile_state_reset();
