// capture: the config pages and the realtime samples of a recording.
//
// Each good reply is taken out of the receiver's ring and written as a record
// through the block writer; a block is written when the next record does not
// fit, so records never straddle blocks.
#include "capture.h"

#include <algorithm>

#include "link.h"
#include "logfile.h"

// ------------------------------------------------ state (all of the module's)
capture_state_t capture_state;

void capture_link_reset() {
    RT_sample_size = 0;
}

void capture_state_reset() {
    capture_state = {};
}
// ---------------------------------------------------------------------------

// Reply bytes a config page record takes: all but the last two the ring
// holds, no more than one length byte can count (the index byte counts too).
static size_t config_reply_bytes(uint8_t index) {
    const size_t n = triggerframe.ring.count;
    const size_t wanted = n >= 2 ? n - 2 : 0;
    return std::min<size_t>(wanted, index == 0 ? 255 : 254);
}

uint16_t yurnlog_config_record_size(uint8_t index) {
    if (index == TF_SIPR_EEPROM_INDEX)
        return static_cast<uint16_t>(YURNLOG_RECORD_OVERHEAD + YURNLOG_EEPROM_LENGTH);
    return static_cast<uint16_t>(YURNLOG_RECORD_OVERHEAD + (index != 0 ? 1 : 0) +
                                 config_reply_bytes(index));
}

void process_TF_fill_config_sector_SIPR(uint8_t kind, uint8_t index) {
    const size_t n = triggerframe.ring.count;
    size_t data = index == TF_SIPR_EEPROM_INDEX ? YURNLOG_EEPROM_BYTES : config_reply_bytes(index);
    const auto len = static_cast<uint8_t>(data + (index != 0 ? 1 : 0));
    sector_write_crc_init();
    sector_write_update_crc(YURNLOG_RECORD_ZERO);
    sector_write_update_crc(kind);
    sector_write_update_crc(len);
    if (index != 0) sector_write_update_crc(index);
    for (size_t i = 0; i < data; ++i)
        // The EEPROM record's layout is fixed: a short reply is padded with
        // zeros, never with bytes left over from an earlier frame.
        sector_write_update_crc(i < n ? triggerframe.store[i] : 0);
    sector_write_crc();
}

// A config page keeps all but three of its body bytes and they must fit one
// length byte (with the index byte, when there is one); the EEPROM record
// takes 64 bytes of the page, which must all be there. Each page is asked
// once a recording: its reply must be the only frame on the line.
static comm_reply_shape page_reply_shape(const TF_SIPR_row& row) {
    if (row.index == TF_SIPR_EEPROM_INDEX)
        return {YURNLOG_EEPROM_BYTES, TRIGGERFRAME_STORE_SIZE, false, true};
    return {2, static_cast<uint16_t>(row.index == 0 ? 257 : 256), false, true};
}

int yurnlog_getconfig_row_store(const TF_SIPR_row& row) {
    const comm_reply_shape shape = page_reply_shape(row);
    const int ok = row.page == TF_SIPR_EEPROM_PAGE
                       ? TF_get_EEPROM_page(TF_EEPROM_PAGE_NUMBER, shape)
                       : TF_get_config_page(row.page, shape);
    if (!ok) return 0;
    if (yurnlog_sector_freespace() < yurnlog_config_record_size(row.index)) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    process_TF_fill_config_sector_SIPR(row.kind, row.index);
    triggerframe_init();
    return 1;
}

// The pages take a second or more at the line's pace (each reply must be
// alone on the line): a block of them is synced between pages, when due,
// as samples' blocks are, so a power cut takes no more than a second of it.
int yurnlog_getconfig_store() {
    for (const TF_SIPR_row& row : TF_SIPR_cmd) {
        if (!yurnlog_getconfig_row_store(row)) return 0;
        yurnlog_sync_if_due();
    }
    return 1;
}

void yurnlog_store_realtime_reply() {
    const size_t n = std::min<size_t>(triggerframe.ring.count, YURNLOG_RT_MAX_SAMPLE);
    // Timestamp record (10 bytes) + realtime record (9 + n bytes).
    const auto pair = static_cast<uint16_t>(10 + 9 + n);
    if (yurnlog_sector_freespace() < std::max(YURNLOG_RT_PAIR_RESERVE, pair)) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    const auto ts = static_cast<uint32_t>(RT_timestamp_cnt);
    sector_write_crc_init();
    for (uint8_t b : {YURNLOG_RECORD_ZERO, YURNLOG_KIND_TIMESTAMP, YURNLOG_TIMESTAMP_LENGTH})
        sector_write_update_crc(b);
    for (int shift = 24; shift >= 0; shift -= 8)
        sector_write_update_crc(static_cast<uint8_t>(ts >> shift));
    sector_write_crc();

    sector_write_crc_init();
    for (uint8_t b : {YURNLOG_RECORD_ZERO, YURNLOG_KIND_REALTIME,
                      static_cast<uint8_t>(YURNLOG_REALTIME_PREFIX.size() + n)})
        sector_write_update_crc(b);
    for (uint8_t b : YURNLOG_REALTIME_PREFIX) sector_write_update_crc(b);
    for (size_t i = 0; i < n; ++i)
        sector_write_update_crc(static_cast<uint8_t>(ringbuf_shift(&triggerframe.ring)));
    sector_write_crc();
}

int yurnlog_getrealtime_store() {
    // An empty reply is no sample; the first sample of the recording sets
    // the size of all the others.
    const comm_reply_shape shape =
        RT_sample_size == 0
            ? comm_reply_shape{1, static_cast<uint16_t>(YURNLOG_RT_MAX_SAMPLE), false, false}
            : comm_reply_shape{RT_sample_size, RT_sample_size, false, false};
    if (!TF_send_cmd_with_retries({}, TF_CMD_REALTIME, "TF1", shape)) return 0;
    RT_sample_size = triggerframe.ring.count;
    yurnlog_store_realtime_reply();
    triggerframe_init();
    return 1;
}
