// header: the opening of a recording.
//
// The ECU's four identity replies, the header block composed from them and
// the UTC time, the file's name, and its creation with the header as the
// file's first block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr size_t ECU_SERIAL_LEN = 13;
inline constexpr size_t ECU_COMPTIME_LEN = 17;
inline constexpr size_t ECU_SIGNATURE_LEN = 27;
inline constexpr size_t ECU_DETAILS_LEN = 26;
inline constexpr size_t ECU_VERSION_OFFSET = 18; // version text: details bytes 18 to 24
inline constexpr size_t ECU_VERSION_LEN = 7;
inline constexpr size_t ECU_COMPILE_OPTIONS_OFFSET = 25;

struct ecu_info_t {
    char serial_number[ECU_SERIAL_LEN];
    char compilation_time[ECU_COMPTIME_LEN];
    char signature[ECU_SIGNATURE_LEN];
    uint8_t details_block[ECU_DETAILS_LEN];
    uint16_t compile_options;
};

// All of the module's state, reset in one (header_state_reset).
struct header_state_t {
    ecu_info_t ecu_info;
    // A year before the logger was built: the clock's time told once.
    bool header_clock_told;
};
extern header_state_t header_state;

// A row's reply takes all but the ring's last byte, at most its field's
// size: the first bytes of a longer reply.
struct TF_ecui_row {
    uint8_t cmd_lo;
    uint8_t cmd_hi;
    uint8_t* dest;
    uint8_t dest_size;
};
inline constexpr size_t TF_ECUI_ROWS = 4;
extern const TF_ecui_row TF_ecui[TF_ECUI_ROWS];

// Clears the identity record, then asks the four rows; 1 when every reply
// came back good.
[[nodiscard]] int TF_get_and_fill_ecudetails();
void fill_string_ringbuf_shift_empty(uint8_t* dest, size_t dest_size);
// Composes the header block and the file name for the given UTC instant.
void yurnlog_fill_hdr_fn_at(time_t now);
void yurnlog_fill_hdr_fn();
// The opening of a recording: the identity, the header, the file.
inline constexpr int YURNLOG_NO_ECU = 0;  // the identity query failed
inline constexpr int YURNLOG_OPENED = 1;  // the file is open, its header written
inline constexpr int YURNLOG_NO_FILE = 2; // the ECU answered, but no file could be made
[[nodiscard]] int yurnlog_getecudetails_store();

// The identity record and the unset-clock note as at start-up, for tests
// and fuzzers.
void header_state_reset();
