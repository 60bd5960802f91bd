// capture: the config pages and the realtime samples of a recording.
//
// Fifteen page records once, then timestamp and realtime record pairs back to
// back, each record fitted whole into the block buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The config-page table TF_SIPR_cmd and its row type.
#include "line/tf_commands.h"

// Timestamp (10 bytes) plus the record of a 75-byte sample (84 bytes).
inline constexpr uint16_t YURNLOG_RT_PAIR_RESERVE = 94;
// A realtime record's length byte is 3 + the sample bytes: at most 252.
inline constexpr size_t YURNLOG_RT_MAX_SAMPLE = 252;

// All of the module's state, reset in one (capture_state_reset).
struct capture_state_t {
    // The next sample's timestamp: the loop sets it before each sample.
    int32_t RT_timestamp_cnt;
    // Bytes of the recording's realtime samples, set by its first; 0 before it.
    uint16_t RT_sample_size;
    // The receiver's count of each page reply kept while the pages are read.
    uint16_t config_reply_counts[TF_SIPR_ROWS];
};
extern capture_state_t capture_state;

// One row of the table: its exchange, then its record (a new block first if
// the record does not fit). 0 when the ECU gave no good reply.
[[nodiscard]] int yurnlog_getconfig_row_store(const TF_SIPR_row& row);
// Every row, in order; the records are written once the pages are read
// (those read so far when one fails or the program is to end), each the
// answer to its own request (read again, each asked until two replies
// agree, once the line has shown a sign that one may not be). 1 when all
// fifteen are in.
[[nodiscard]] int yurnlog_getconfig_store();
void process_TF_fill_config_sector_SIPR(uint8_t kind, uint8_t index);
[[nodiscard]] uint16_t yurnlog_config_record_size(uint8_t index);
[[nodiscard]] int yurnlog_getrealtime_store();
// The same, with the sample's timestamp the milliseconds from base to when
// the request that got the reply went out (monotonic clock).
[[nodiscard]] int yurnlog_getrealtime_store_since(const timespec* base);
// Writes the timestamp and realtime records of the reply now in the receiver,
// completing and writing the block first when the pair does not fit.
void yurnlog_store_realtime_reply();

// The capture's state (RT_timestamp_cnt, RT_sample_size) as at start-up, for
// tests and fuzzers.
void capture_state_reset();
// The link reset's part of the capture: the next recording's first sample
// sets the sample size anew.
void capture_link_reset();
