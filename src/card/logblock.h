// logblock: the yurnlog block writer.
//
// One 512-byte block buffer filled with checksummed records and written
// whole at the end of the open file's whole blocks, so a file is always a
// whole number of blocks and a reader can resynchronise at any block
// boundary; syncs that bound what a power cut loses; one line per episode
// of trouble.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <sys/types.h>

#include "card/lognames.h"
#include "yurnlog_format.h"

// A failure that repeats (every block on a full card, every try on a
// read-only one) is told when it starts and then at most once a minute.
inline constexpr int32_t YURNLOG_REMINDER_MS = 60000;
struct yurnlog_trouble {
    bool on;
    uint32_t count; // blocks lost, or tries that failed, since it started
    timespec told;
};

// The block buffer, zeroed by the reset; the rest of the module's state in
// one block, reset in one (logblock_state_reset).
extern uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
struct logblock_state_t {
    uint8_t* sp = yurnlog_sector;
    uint16_t pagecrc;
    int yurnlogfd = -1; // -1 while no log file is open
    // The open file's name (or the one being made), as every message names it.
    char yurnlog_filename[YURNLOG_FILENAME_MAX + 1];
    // Counters for benchmarks and tests.
    uint32_t yurnlog_sync_count;
    uint32_t yurnlog_blocks_written;
    // Bytes of whole blocks in the open file: where the next block goes, and
    // where the file is cut back to when a write fails part-way.
    off_t yurnlog_file_size;
    bool yurnlog_unsynced;
    timespec yurnlog_last_sync;
    bool yurnlog_sync_failure_told;
    yurnlog_trouble yurnlog_loss; // block writes of the open file
};
extern logblock_state_t logblock_state;
inline auto& yurnlogfd = logblock_state.yurnlogfd;
inline auto& yurnlog_filename = logblock_state.yurnlog_filename;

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
// The cursor back at the block buffer's start: the link reset's part of
// the block writer (what is in the buffer is written over).
void yurnlog_block_rewind();

// true when this failure starts an episode (tell it); counts it.
[[nodiscard]] bool yurnlog_trouble_start(yurnlog_trouble& t);
// true when a reminder is due.
[[nodiscard]] bool yurnlog_trouble_remind(yurnlog_trouble& t);

// Writes the block buffer at the end of the file's whole blocks. A block that
// cannot be written is counted as lost and leaves no hole: the next one goes
// where it would have gone. true when it was written.
[[nodiscard]] bool logblock_write();
// The block not written because free space is down to `floor` (keep-free's).
void yurnlog_block_held_at_floor(uint64_t floor);
// The block buffer as the new file's first block (its header), at offset 0
// of fd; errno set when it fails.
[[nodiscard]] bool yurnlog_block_write_header(int fd);
// A new file is on its way: nothing written, nothing lost.
void yurnlog_block_file_starting();
// The next sync that fails is told again (a new recording's).
void yurnlog_sync_tell_anew();
// The new file, its header block written and synced, is the open file.
void yurnlog_block_file_opened(int fd);

// Durability: a written block reaches the card within about a second, with
// at most one fdatasync a second. Called between exchanges, never inside a
// reply wait. A card can take tens of milliseconds over a sync; once a
// second bounds what a power cut loses without costing samples.
inline constexpr int YURNLOG_SYNC_INTERVAL_MS = 1000;
void yurnlog_sync_if_due();
// A sync's result (r, with errno): a card that is dying shows it in its
// syncs, told once a recording.
void yurnlog_sync_result(int r, const char* what);
void yurnlog_close_file();

// The block buffer and cursor, record check, file descriptor, name, sync
// state, counters and trouble as at start-up, for tests and fuzzers that
// run many cases in one process. Leaves an open file open: close it first.
void logblock_state_reset();
