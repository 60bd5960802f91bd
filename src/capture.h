// capture: the config pages and the realtime samples of a recording.
//
// Fifteen page records once, then timestamp and realtime record pairs back to
// back, each record fitted whole into the block buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// The config-page table TF_SIPR_cmd and its row type.
#include "tf_commands.h"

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
};
extern capture_state_t capture_state;
inline auto& RT_timestamp_cnt = capture_state.RT_timestamp_cnt;
inline auto& RT_sample_size = capture_state.RT_sample_size;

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

// The capture's state (RT_timestamp_cnt, RT_sample_size) as at start-up, for
// tests and fuzzers.
void capture_state_reset();
// The link reset's part of the capture: the next recording's first sample
// sets the sample size anew.
void capture_link_reset();
