// logdir: the log directory and the care of the card.
//
// The directory found again by its path, shared by every logger on the card
// (its lock, the order file, the temporary names of files on their way),
// and --keep-free: the oldest closed recordings deleted, a slice at a time,
// and blocks held back at a floor. Below the file's creation (logfile),
// above the block writer (logblock) and the names (lognames).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

// All of the module's state, reset in one (logdir_state_reset).
struct logdir_state_t {
    // The directory's path, and the directory open there (-1 before the
    // first yurnlog_dir_ready) that files are made through.
    char yurnlog_dir_path[PATH_MAX];
    int yurnlog_dirfd = -1;
    dev_t yurnlog_dir_dev;
    ino_t yurnlog_dir_ino;
    // The file system there cannot make unnamed files (vfat, some FUSE ones).
    bool yurnlog_dir_no_tmpfile;
    // Keep-free: the free bytes at the last look and what has been written
    // since, so that the floor holds between two looks.
    bool yurnlog_free_known;
    uint64_t yurnlog_free_at_look;
    uint64_t yurnlog_written_since_look;
    bool yurnlog_floor_hold;
    bool yurnlog_short_told;
    bool yurnlog_care_behind; // less free than kept, and more that may go
    bool yurnlog_care_blind;  // the last look could not read the directory or its space
    timespec yurnlog_last_tend;
    // Where the deletions are in the last look's oldest recordings.
    size_t yurnlog_victim_count;
    size_t yurnlog_victim_next;
    bool yurnlog_victims_gave_any; // a deletion since the last look
};
extern logdir_state_t logdir_state;
inline auto& yurnlog_dir_path = logdir_state.yurnlog_dir_path;
inline auto& yurnlog_dirfd = logdir_state.yurnlog_dirfd;
inline auto& yurnlog_dir_no_tmpfile = logdir_state.yurnlog_dir_no_tmpfile;

// The log directory: the working directory the logger started in, found
// again by its path when the one it had is gone or was replaced (a card
// pulled and put back, remounted at the same path). nullptr: the working
// directory now.
void yurnlog_set_log_dir(const char* path);
// 0 when yurnlog_dirfd is the directory at the log directory's path, opened
// anew when need be; otherwise the error.
[[nodiscard]] int yurnlog_dir_ready();

// The temporary name of a file on its way, where the file system cannot
// make one without a name: unique to the process and the recording.
inline constexpr char yurnlog_tmp_prefix[] = ".Pellomar-";
inline constexpr char yurnlog_tmp_suffix[] = ".tmp";
// The directory's lock, held only for a short step. false only when the
// wait was cut short by a signal that ends the program.
[[nodiscard]] bool yurnlog_lock_dir();
void yurnlog_unlock_dir();
// With the directory locked: the clash number after the highest one of the
// name's parts already in the directory (clearing leftovers on the way),
// and a name added to the order file (synced).
[[nodiscard]] uint32_t yurnlog_next_clash();
void yurnlog_order_append(const char* name);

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
// The module's settings, which its reset leaves alone (logdir_settings_reset
// puts them back): the amount kept free, set from the command line.
struct logdir_settings_t {
    uint64_t yurnlog_keep_free;
};
extern logdir_settings_t logdir_settings;
void yurnlog_set_keep_free(uint64_t bytes);
void logdir_settings_reset();
// false, said on standard error with both sizes, when the log directory's
// file system can never have `bytes` free (`as_given`: the size as the user
// wrote it).
[[nodiscard]] bool yurnlog_keep_free_fits(uint64_t bytes, const char* as_given);
// Deletes for about budget_ms before a recording opens; true when the free
// space is then below the floor (no file is to be made).
[[nodiscard]] bool yurnlog_care_before_open(int32_t budget_ms);
// The new file and its order line are on the card: what is free now is the
// next look's start.
void yurnlog_care_file_opened();
// Before a block is written: true when it must not be, the free space being
// down to the floor (yurnlog_floor()).
[[nodiscard]] bool yurnlog_below_floor();
[[nodiscard]] uint64_t yurnlog_floor();
// A block was written.
void yurnlog_care_written(size_t bytes);
// Between exchanges: keeps space free and checks that the open file is
// still in the log directory. true when the recording must end so that a
// new one can start (the file was removed, or the directory replaced).
[[nodiscard]] bool yurnlog_tend_if_due();

// The directory (closed), the look's state and what is being told as at
// start-up (keep-free, a setting, stays), for tests and fuzzers that run many cases
// in one process.
void logdir_state_reset();
