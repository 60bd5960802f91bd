// logdir: the log directory, and what every logger on the card shares there.
//
// The directory found again by its path, its lock, its entries read without
// allocating, the clash number a new name takes, and the temporary names of
// files on their way (their leftovers cleared). Above the names (lognames);
// the order file (logorder), card care (cardcare) and the file's creation
// (logfile) call it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <type_traits>

// All of the module's state, reset in one (logdir_state_reset).
struct logdir_state_t {
    // The directory's path, and the directory open there (-1 before the
    // first yurnlog_dir_ready) that files are made through.
    char yurnlog_dir_path[PATH_MAX];
    int yurnlog_dirfd = -1;
    dev_t yurnlog_dir_dev;
    ino_t yurnlog_dir_ino;
    // Counts the directories opened at the path: what was learnt of the
    // entries of one does not hold for the next.
    uint32_t yurnlog_dir_opened;
    // The file system there cannot make unnamed files (vfat, some FUSE ones).
    bool yurnlog_dir_no_tmpfile;
    // A clash number was taken without reading the entries, and said so.
    bool yurnlog_clash_blind;
};
extern logdir_state_t logdir_state;

// The log directory: the working directory the logger started in, found
// again by its path when the one it had is gone or was replaced (a card
// pulled and put back, remounted at the same path). nullptr: the working
// directory now.
void yurnlog_set_log_dir(const char* path);
// 0 when yurnlog_dirfd is the directory at the log directory's path, opened
// anew when need be; otherwise the error.
[[nodiscard]] int yurnlog_dir_ready();
// true when yurnlog_dirfd has been removed, or is no longer the directory
// at the path.
[[nodiscard]] bool yurnlog_dir_replaced();

// Calls f(name, d_type) for every entry of the log directory. false, with
// errno set, when it could not be read to its end.
using yurnlog_entry_fn = void (*)(void* context, const char* name, unsigned char type);
[[nodiscard]] bool yurnlog_each_entry(yurnlog_entry_fn f, void* context);
template <class F>
[[nodiscard]] bool yurnlog_each_entry(F&& f) {
    return yurnlog_each_entry(
        [](void* context, const char* name, unsigned char type) {
            (*static_cast<std::remove_reference_t<F>*>(context))(name, type);
        },
        &f);
}

// The temporary names of files on their way, where the file system cannot
// make one without a name (unique to the process and the recording), and
// the order file's while it is rewritten.
inline constexpr char yurnlog_tmp_prefix[] = ".Pellomar-";
inline constexpr char yurnlog_tmp_suffix[] = ".tmp";
inline constexpr char yurnlog_order_tmp_name[] = ".Pellomar-order.tmp";
// A name only a logger makes for a file on its way, of this version or an
// earlier one.
[[nodiscard]] bool yurnlog_is_tmp_name(const char* name);
// Removes such a file if no process holds it (its maker holds it until it
// is named). With the directory locked.
void yurnlog_clean_leftover(const char* name);

// The directory's lock, held only for a short step. false only when the
// wait was cut short by a signal that ends the program.
[[nodiscard]] bool yurnlog_lock_dir();
void yurnlog_unlock_dir();
// With the directory locked: the clash number after the highest one of the
// name's parts already in the directory (clearing leftovers on the way). A
// directory that cannot be read is told, once until it can again, and the
// number is the one after what was read of it: the name is then the first
// free one from there, still never one that is taken.
[[nodiscard]] uint32_t yurnlog_next_clash();

// The directory (closed) and what is being told as at start-up, for tests
// and fuzzers that run many cases in one process.
void logdir_state_reset();
