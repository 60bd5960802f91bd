// logblock: the yurnlog block writer.
//
// Records go into one 512-byte block buffer, and the buffer is written whole
// at the offset of the whole blocks already in the file, so that a file is
// always a whole number of blocks even when the card fails part-way. All
// state is static and fixed in size.
#include "card/logblock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unistd.h>

#include "line/ringbuf.h"
#include "sys.h"

// ------------------------------------------------ state (all of the module's)
uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
logblock_state_t logblock_state;

void logblock_state_reset() {
    std::memset(yurnlog_sector, 0, sizeof yurnlog_sector);
    // The default initialisers put the cursor back at the buffer's start and the descriptor at -1.
    // The object is assigned in place, so the references yurnlogfd and yurnlog_filename stay bound
    // to it.
    logblock_state = {};
}
// ---------------------------------------------------------------------------

bool yurnlog_trouble_start(yurnlog_trouble& t) {
    // Counted before the test, so failures during an episode already told still add to the total.
    ++t.count;
    if (t.on) return false;
    t.on = true;
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &t.told);
    return true;
}

// The interval runs from the last message, the first one or a reminder, so yurnlog_trouble_start
// must have set t.told. Nothing fires by itself: a reminder comes only with a further failure.
bool yurnlog_trouble_remind(yurnlog_trouble& t) {
    if (sys_elapsed_ms(t.told) < YURNLOG_REMINDER_MS) return false;
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &t.told);
    return true;
}

void sector_write(uint8_t byte) {
    *logblock_state.sp++ = byte;
}

// Feeds the running check with each byte it stores; bytes stored through sector_write or the sp_
// functions stay out of it.
void sector_write_update_crc(uint8_t byte) {
    sector_write(byte);
    logblock_state.pagecrc = _crc16_update(logblock_state.pagecrc, byte);
}

// The start mark goes in before the check is set to its initial value, so it is not covered by the
// check.
void sector_write_crc_init() {
    sector_write(YURNLOG_RECORD_START);
    logblock_state.pagecrc = CRC16_INIT;
}

// The check is copied first and stored with plain sector_write, so its own bytes do not change it.
// A check of 0x1234 is stored as 0x34, 0x12.
void sector_write_crc() {
    const uint16_t crc = logblock_state.pagecrc;
    sector_write(static_cast<uint8_t>(crc & 0xFF));
    sector_write(static_cast<uint8_t>(crc >> 8));
}

void sp_puts(const char* s) {
    while (*s) *logblock_state.sp++ = static_cast<uint8_t>(*s++);
}

void sp_putss(const char* s1, const char* s2) {
    sp_puts(s1);
    sp_puts(s2);
}

void sp_putc(char c) {
    *logblock_state.sp++ = static_cast<uint8_t>(c);
}

void sp_putss_c(const char* s1, const char* s2, char c) {
    sp_putss(s1, s2);
    sp_putc(c);
}

static_assert(std::numeric_limits<uint32_t>::digits == ITOA_MAX_DIGITS,
              "itoa's buffer holds every digit of a uint32_t in base 2");

// Digits are produced lowest first into scratch, padding is added behind them, and the copy
// reverses the whole. Value 5 in base 2 with width -8 gives 1, 0, 1 and five zeros in scratch,
// then "00000101" in buf.
char* itoa(std::span<char, ITOA_BUF_SIZE> buf, uint32_t value, uint8_t base, int width) {
    char scratch[ITOA_MAX_DIGITS];
    size_t n = 0;
    // The body runs once even for 0, which so gives the digit "0" and not an empty string.
    do {
        const auto d = static_cast<uint8_t>(value % base);
        scratch[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
        value /= base;
    } while (value != 0 && n < sizeof scratch);
    const size_t m = static_cast<size_t>(width < 0 ? -width : width);
    while (n < m && n < sizeof scratch) scratch[n++] = width < 0 ? '0' : ' ';
    for (size_t i = 0; i < n; ++i) buf[i] = scratch[n - 1 - i];
    buf[n] = '\0';
    return buf.data();
}

void yurnlog_block_rewind() {
    logblock_state.sp = yurnlog_sector;
}

// The functions that store bytes do not check for room, so a caller must ask here before adding to
// the block. With the cursor at the start this is YURNLOG_BLOCK_LAST + 1.
uint16_t yurnlog_sector_freespace() {
    return static_cast<uint16_t>(YURNLOG_BLOCK_LAST + 1 -
                                 static_cast<size_t>(logblock_state.sp - yurnlog_sector));
}

// Finishes the block for writing: the zeros cover what an earlier block left behind the cursor,
// and the end mark takes the last byte. The cursor goes back to the start but the content stays,
// so the block must be written out before the next record is stored.
void sector_clr_to_end() {
    uint8_t* const end = yurnlog_sector + YURNLOG_BLOCK_LAST + 1;
    if (logblock_state.sp < end)
        std::memset(logblock_state.sp, 0, static_cast<size_t>(end - logblock_state.sp));
    yurnlog_sector[YURNLOG_BLOCK_SIZE - 1] = YURNLOG_BLOCK_END;
    logblock_state.sp = yurnlog_sector;
}

// err 0: held at the floor of keep-free (floor), else the write's error.
static void yurnlog_block_lost(ssize_t r, int err, uint64_t floor) {
    // Runs for every lost block, since this call is also what counts it; only the first of an
    // episode gets the full message.
    if (yurnlog_trouble_start(logblock_state.yurnlog_loss)) {
        if (err == 0) {
            fprintf(stderr,
                    "yurnlog %s: block at offset %lld not written: free space is down to the "
                    "floor of %llu bytes that keep-free never writes into; lost blocks are "
                    "counted until there is room\n",
                    logblock_state.yurnlog_filename,
                    static_cast<long long>(logblock_state.yurnlog_file_size),
                    static_cast<unsigned long long>(floor));
        } else {
            fprintf(stderr,
                    "write error during blockwrite %d bytes, res=%d: yurnlog %s: block at offset "
                    "%lld lost (%s); file kept at %lld bytes, further lost blocks are counted\n",
                    static_cast<int>(YURNLOG_BLOCK_SIZE), static_cast<int>(r),
                    logblock_state.yurnlog_filename,
                    static_cast<long long>(logblock_state.yurnlog_file_size),
                    r < 0 ? strerror(err) : "short write",
                    static_cast<long long>(logblock_state.yurnlog_file_size));
        }
        return;
    }
    if (yurnlog_trouble_remind(logblock_state.yurnlog_loss))
        fprintf(stderr, "yurnlog %s: blocks still not written (%s): %u lost so far\n",
                logblock_state.yurnlog_filename,
                err == 0 ? "free space below the floor" : strerror(err),
                logblock_state.yurnlog_loss.count);
}

void yurnlog_block_held_at_floor(uint64_t floor) {
    yurnlog_block_lost(0, 0, floor);
}

bool logblock_write() {
    ssize_t r = -1;
    do {
        r = sys_calls.pwrite(yurnlogfd, yurnlog_sector, YURNLOG_BLOCK_SIZE,
                             logblock_state.yurnlog_file_size);
    } while (r < 0 && errno == EINTR);
    // A short write sets no errno, so it is treated as a full card. The value is taken before
    // ftruncate can change errno, and is never 0 for a failed write, which yurnlog_block_lost
    // would take as held at the floor.
    const int err = r < 0 ? errno : ENOSPC;
    if (r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE)) {
        // Told before the size moves on, so the offset is that of the block just written. Clearing
        // the trouble makes the next failure a new episode.
        if (logblock_state.yurnlog_loss.on) {
            fprintf(stderr, "yurnlog %s: block writes work again at offset %lld; %u blocks lost\n",
                    logblock_state.yurnlog_filename,
                    static_cast<long long>(logblock_state.yurnlog_file_size),
                    logblock_state.yurnlog_loss.count);
            logblock_state.yurnlog_loss = {};
        }
        // Moves only after a whole block: from 1024 to 1536 on success, while a write that stops
        // after 200 bytes is cut back to 1024 and the next block goes there.
        logblock_state.yurnlog_file_size += static_cast<off_t>(YURNLOG_BLOCK_SIZE);
        ++logblock_state.yurnlog_blocks_written;
        logblock_state.yurnlog_unsynced = true;
        return true;
    }
    // A torn block would make every later block unreadable at its offset.
    if (r > 0) (void)sys_calls.ftruncate(yurnlogfd, logblock_state.yurnlog_file_size);
    yurnlog_block_lost(r, err, 0);
    return false;
}

// Takes the descriptor as an argument because the new file is not yet the open one; size and
// counters are left to yurnlog_block_file_opened.
bool yurnlog_block_write_header(int fd) {
    ssize_t r = -1;
    do {
        r = sys_calls.pwrite(fd, yurnlog_sector, YURNLOG_BLOCK_SIZE, 0);
    } while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(YURNLOG_BLOCK_SIZE)) return true;
    // A short write leaves errno unset, and the caller is promised one.
    if (r >= 0) errno = ENOSPC;
    return false;
}

void yurnlog_block_file_starting() {
    logblock_state.yurnlog_file_size = 0;
    logblock_state.yurnlog_loss = {};
}

// Neither starting nor closing a file clears this flag, so without this call a failure told in one
// recording would silence those of the next.
void yurnlog_sync_tell_anew() {
    logblock_state.yurnlog_sync_failure_told = false;
}

void yurnlog_block_file_opened(int fd) {
    logblock_state.yurnlogfd = fd;
    // Starts past the header, so that the first logblock_write does not overwrite it.
    logblock_state.yurnlog_file_size = static_cast<off_t>(YURNLOG_BLOCK_SIZE);
    ++logblock_state.yurnlog_blocks_written;
    logblock_state.yurnlog_unsynced = false;
    // Zero stands for no sync yet: yurnlog_sync_if_due then syncs the first block without waiting
    // for the interval.
    logblock_state.yurnlog_last_sync = timespec{};
}

// ------------------------------------------------------------------ syncs
void yurnlog_sync_result(int r, const char* what) {
    // errno must still be that of the failed sync, so call this directly after it.
    if (r == 0 || logblock_state.yurnlog_sync_failure_told) return;
    logblock_state.yurnlog_sync_failure_told = true;
    fprintf(stderr, "yurnlog %s: %s failed: %s; the card may be failing (told once a recording)\n",
            logblock_state.yurnlog_filename, what, strerror(errno));
}

static void yurnlog_sync_now() {
    yurnlog_sync_result(sys_calls.fdatasync(yurnlogfd), "fdatasync");
    // Taken after the sync returns, so a slow sync's own time does not count towards the interval
    // before the next.
    sys_calls.clock_gettime(CLOCK_MONOTONIC, &logblock_state.yurnlog_last_sync);
    logblock_state.yurnlog_unsynced = false;
    ++logblock_state.yurnlog_sync_count;
}

// Does nothing without an open file or a new block. A block written 300 ms after the last sync
// waits for a call at least 1000 ms after that sync.
void yurnlog_sync_if_due() {
    if (yurnlogfd < 0 || !logblock_state.yurnlog_unsynced) return;
    if (logblock_state.yurnlog_last_sync.tv_sec != 0 ||
        logblock_state.yurnlog_last_sync.tv_nsec != 0) {
        if (sys_elapsed_ms(logblock_state.yurnlog_last_sync) < YURNLOG_SYNC_INTERVAL_MS) return;
    }
    yurnlog_sync_now();
}

void yurnlog_close_file() {
    if (yurnlogfd >= 0) {
        yurnlog_sync_result(sys_calls.fsync(yurnlogfd), "fsync");
        // Losses still on here had no successful write after them to report their count.
        if (logblock_state.yurnlog_loss.on)
            fprintf(stderr, "yurnlog %s: closed with %u blocks lost\n", yurnlog_filename,
                    logblock_state.yurnlog_loss.count);
        sys_calls.close(yurnlogfd);
        ++logblock_state.yurnlog_sync_count;
    }
    // Also runs when no file was open. The sync and block counters are kept, as they run across
    // files.
    logblock_state.yurnlogfd = -1;
    logblock_state.yurnlog_file_size = 0;
    logblock_state.yurnlog_loss = {};
}
