// cardcare: --keep-free, the care of the card's free space.
//
// The oldest closed recordings in the log directory (any logger's, in the
// order they were made) deleted, a slice at a time, until the amount kept
// free is free; blocks held back at a floor; the open file and its
// directory checked between exchanges. Above the order file (logorder), the
// log directory (logdir), the block writer (logblock) and the names
// (lognames); the file's creation (logfile) calls it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The setting, which the module's reset leaves alone (cardcare_settings_reset
// puts it back): --keep-free's amount, 0 for off.
struct cardcare_settings_t {
    uint64_t yurnlog_keep_free;
};
extern cardcare_settings_t cardcare_settings;
void cardcare_settings_reset();

// All of the module's state, reset in one (cardcare_state_reset).
struct cardcare_state_t {
    // The free bytes at the last look and what has been written since, so
    // that the floor holds between two looks.
    bool yurnlog_free_known;
    uint64_t yurnlog_free_at_look;
    uint64_t yurnlog_written_since_look;
    bool yurnlog_floor_hold;
    bool yurnlog_short_told;
    bool yurnlog_care_behind; // less free than kept, and more that may go
    bool yurnlog_care_blind;  // the last look could not read the directory or its space
    timespec yurnlog_last_tend;
    // Where the deletions are in the last look's oldest recordings (the
    // list is apart, in cardcare.cpp), and the directory they were seen in
    // (logdir's yurnlog_dir_opened).
    size_t yurnlog_victim_count;
    size_t yurnlog_victim_next;
    bool yurnlog_victims_gave_any; // a deletion since the last look
    uint32_t yurnlog_victims_dir;
    // A whole list tried without freeing what is needed: the next look
    // takes only those after its newest (kept apart, in cardcare.cpp).
    bool yurnlog_victims_past;
    // A new file could not be made for want of an inode or directory
    // entry, with bytes free: a recording is to go.
    bool yurnlog_names_short;
    bool yurnlog_delete_told; // deleting fails (told once until one works)
};
extern cardcare_state_t cardcare_state;

// Before a recording opens and every few seconds during one, the oldest
// closed recordings are deleted until that many bytes are free, and while
// fewer than YURNLOG_NAMES_FREE_MIN inodes are (one for the next recording,
// one for the order file's rewrite); 0 turns it off. Deleting is done a slice at a time: a little
// before a recording opens, then between exchanges. With nothing left to delete, blocks stop being
// written (and no file is made) below a floor of YURNLOG_FREE_FLOOR, or half the amount kept free
// if that is less, so that the card is never filled to the last byte.
inline constexpr uint64_t YURNLOG_FREE_FLOOR = 4ULL << 20;
inline constexpr uint64_t YURNLOG_NAMES_FREE_MIN = 2;
inline constexpr int YURNLOG_TEND_INTERVAL_MS = 2000;
void yurnlog_set_keep_free(uint64_t bytes);
// false, said on standard error with both sizes, when the log directory's
// file system can never have `bytes` free (`as_given`: the size as the user
// wrote it).
[[nodiscard]] bool yurnlog_keep_free_fits(uint64_t bytes, const char* as_given);
// Deletes for about budget_ms before a recording opens; true when the free
// space is then below the floor (no file is to be made).
[[nodiscard]] bool yurnlog_care_before_open(int32_t budget_ms);
// A new file could not be made: no space left (ENOSPC). With bytes free,
// it is an inode or a directory entry that is wanting (a FAT root
// directory holds only so many names): the oldest recording is deleted for
// one. true when one was, so that the file may be tried again.
[[nodiscard]] bool yurnlog_care_out_of_names();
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

// The look's state and what is being told as at start-up (not the
// setting), for tests and fuzzers that run many cases in one process.
void cardcare_state_reset();
