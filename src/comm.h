// comm: the ECU link and the log file.
//
// The sending half of the link (send queue and flush), the request/reply
// exchanges with their 200 ms reply wait and retries, the ECU command set,
// the link reset, and the yurnlog file: block writer and record framing,
// identity and header block, config-page and realtime records. Everything is
// static, fixed-size state; nothing is allocated at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "ringbuf.h"

// ---------------------------------------------------------------- link state
struct com_t {
    uint8_t rx_status; // receiver status, see triggerframe.h
    uint16_t tx_crc;   // running CRC of the body being queued; 0xFFFF between frames
};
extern com_t com;

// The longest frame sent is 6 bytes (11 if every byte needed escaping);
// 256 leaves room for anything left over from a failed flush.
inline constexpr uint16_t COMM_SNDBUF_SIZE = 256;
extern ringbuf comm_sndbuf;
extern uint8_t comm_sndbuf_store[COMM_SNDBUF_SIZE];

// The ECU device (opened by logger_main). -1 while the device is gone.
extern int fd1;
// Set when the device reported that it is gone (hang-up, EIO, ENXIO, ENODEV),
// with the error that told; cleared by whoever opens the device again.
extern bool comm_device_lost;
extern int comm_device_lost_errno;

// The system calls whose failures matter most, as a seam: tests replace one
// to make it fail the way a full card or a dying adapter does (a short
// write, ENOSPC, EINTR). Everything else calls the system directly.
struct comm_syscalls {
    ssize_t (*write)(int fd, const void* buf, size_t len);
    ssize_t (*pwrite)(int fd, const void* buf, size_t len, off_t offset);
    int (*fdatasync)(int fd);
};
extern comm_syscalls comm_sys;

// Empties comm_sndbuf onto fd1 one byte per write; 1 when emptied, 0 when a
// write failed (that byte is lost, the rest stay queued).
int comm_snd_ringbuf_flush();

// ------------------------------------------------------------ receive timer
// The reply limit. The ECU answers within a few milliseconds of the last
// request byte; 200 ms covers the longest reply (about 140 ms of wire time
// for a 265-byte frame at 19200 baud) with room to spare.
inline constexpr uint16_t COMM_REPLY_TIMEOUT_MS = 200;

// Milliseconds on the monotonic clock since `from`, signed 32-bit.
[[nodiscard]] int32_t comm_elapsed_ms(const timespec& from);
void comm_set_receive_timeout(uint16_t ms);
// 1 when more than the limit has passed (exactly the limit is not yet a
// timeout). Monotonic clock: a step of the system clock changes nothing.
[[nodiscard]] int comm_receive_timeout_passed();

// ---------------------------------------------------------------- exchanges
extern uint8_t TF_resend_count;

// Sends a frame whose body ends with cmd and waits for the reply; returns
// com.rx_status at the end of the wait (RX_OK, RX_BAD, or 0x00/RX_ESC on timeout).
[[nodiscard]] uint8_t TF_send_1byte_cmd(uint8_t cmd);
// Frame whose body ends with a, b; up to three retries on a bad check. 1 or 0.
[[nodiscard]] int TF_send_2byte_cmd(uint8_t a, uint8_t b);
// Body FF page F4, every attempt.
[[nodiscard]] int TF_get_config_page(uint8_t page);
// Body page F5.
[[nodiscard]] int TF_get_EEPROM_page(uint8_t page);
// Switches the ECU's serial port into frame mode: 10 plain bytes, unframed.
inline constexpr char TF_RECEIVER_MODE_STRING[] = "orbfdtLmi~";
int yurnlog_TF_enter_receiver_flush();

// The link reset: send queue, CRCs, receiver, block cursor, retry counter,
// and the device's unread input.
void comm_init();

// --------------------------------------------------------- log block writer
// A yurnlog file is 512-byte blocks, written whole: a block matches the
// sector of the SD card it is stored on, so a block is never half on two
// sectors, and a reader can resynchronise at any block boundary.
inline constexpr size_t YURNLOG_BLOCK_SIZE = 512;
inline constexpr size_t YURNLOG_BLOCK_LAST = 510;  // last byte a record may occupy
inline constexpr uint8_t YURNLOG_BLOCK_END = 0x0A; // byte 511 of every block
inline constexpr uint8_t YURNLOG_RECORD_START = 0x0A;
inline constexpr size_t YURNLOG_FILENAME_MAX = 40;

extern uint8_t yurnlog_sector[YURNLOG_BLOCK_SIZE];
extern uint8_t* sp;
extern uint16_t pagecrc;
extern int yurnlogfd;
extern char yurnlog_filename[YURNLOG_FILENAME_MAX + 1];

void sector_write(uint8_t byte);
void sector_write_update_crc(uint8_t byte);
void sector_write_crc_init();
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

// ------------------------------------------------------ identity and header
inline constexpr size_t ECU_SERIAL_LEN = 13;
inline constexpr size_t ECU_COMPTIME_LEN = 17;
inline constexpr size_t ECU_SIGNATURE_LEN = 27;
inline constexpr size_t ECU_DETAILS_LEN = 26;
inline constexpr size_t ECU_VERSION_OFFSET = 18; // version text: details bytes 18 to 24
inline constexpr size_t ECU_VERSION_LEN = 7;
inline constexpr size_t ECU_COMPILE_OPTIONS_OFFSET = 25;
// The serial as it may appear in a file name; the header keeps it whole.
inline constexpr size_t YURNLOG_NAME_SERIAL_MAX = 12;

struct ecu_info_t {
    char serial_number[ECU_SERIAL_LEN];
    char compilation_time[ECU_COMPTIME_LEN];
    char signature[ECU_SIGNATURE_LEN];
    uint8_t details_block[ECU_DETAILS_LEN];
    uint16_t compile_options;
};
extern ecu_info_t ecu_info;

struct TF_ecui_row {
    uint8_t cmd_lo;
    uint8_t cmd_hi;
    uint8_t* dest;
    uint8_t dest_size;
};
inline constexpr size_t TF_ECUI_ROWS = 4;
extern const TF_ecui_row TF_ecui[TF_ECUI_ROWS];

[[nodiscard]] int TF_get_and_fill_ecudetails();
void fill_string_ringbuf_shift_empty(uint8_t* dest, size_t dest_size);
// Composes the header block and the file name for the given UTC instant.
void yurnlog_fill_hdr_fn_at(time_t now);
void yurnlog_fill_hdr_fn();
[[nodiscard]] int yurnlog_getecudetails_store();

// ------------------------------------------------ config and realtime records
struct TF_SIPR_row {
    uint8_t page;
    uint8_t kind;
    uint8_t index;
};
inline constexpr size_t TF_SIPR_ROWS = 15;
inline constexpr uint8_t TF_SIPR_EEPROM_PAGE = 0xAA; // row that reads EEPROM page 12
inline constexpr uint8_t TF_SIPR_EEPROM_INDEX = 30;
extern const TF_SIPR_row TF_SIPR_cmd[TF_SIPR_ROWS];

// Timestamp (10 bytes) plus the record of a 75-byte sample (84 bytes).
inline constexpr uint16_t YURNLOG_RT_PAIR_RESERVE = 94;
// A realtime record's length byte is 3 + the sample bytes: at most 252.
inline constexpr size_t YURNLOG_RT_MAX_SAMPLE = 252;

extern int32_t RT_timestamp_cnt;

// One row of the table: its exchange, then its record (a new block first if
// the record does not fit). 0 when the ECU gave no good reply.
[[nodiscard]] int yurnlog_getconfig_row_store(const TF_SIPR_row& row);
[[nodiscard]] int yurnlog_getconfig_store();
void process_TF_fill_config_sector_SIPR(uint8_t kind, uint8_t index);
[[nodiscard]] uint16_t yurnlog_config_record_size(uint8_t index);
[[nodiscard]] int yurnlog_getrealtime_store();
// Writes the timestamp and realtime records of the reply now in the receiver,
// completing and writing the block first when the pair does not fit.
void yurnlog_store_realtime_reply();
