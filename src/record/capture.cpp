// capture: the config pages and the realtime samples of a recording.
//
// Each good reply is taken out of the receiver's ring and written as a record
// through the block writer; a block is written when the next record does not
// fit, so records never straddle blocks.
#include "record/capture.h"

#include <algorithm>
#include <cstring>

#include "card/logfile.h"
#include "line/link.h"

// ------------------------------------------------ state (all of the module's)
capture_state_t capture_state;
// The recording's page replies, as the receiver held them, until the pages
// are all read (storage; the counts are in capture_state).
static uint8_t config_replies[TF_SIPR_ROWS][TRIGGERFRAME_STORE_SIZE];

void capture_link_reset() {
    capture_state.RT_sample_size = 0;
}

void capture_state_reset() {
    capture_state = {};
    for (auto& reply : config_replies)
        for (uint8_t& b : reply) b = 0;
}
// ---------------------------------------------------------------------------

// Reply bytes a config page record takes: all but the last two the ring
// holds, no more than one length byte can count (the index byte counts too).
static size_t config_reply_bytes(uint8_t index, size_t n) {
    const size_t wanted = n >= 2 ? n - 2 : 0;
    return std::min<size_t>(wanted, index == 0 ? 255 : 254);
}

static uint16_t config_record_size(uint8_t index, size_t n) {
    if (index == TF_SIPR_EEPROM_INDEX)
        return static_cast<uint16_t>(YURNLOG_RECORD_OVERHEAD + YURNLOG_EEPROM_LENGTH);
    return static_cast<uint16_t>(YURNLOG_RECORD_OVERHEAD + (index != 0 ? 1 : 0) +
                                 config_reply_bytes(index, n));
}

uint16_t yurnlog_config_record_size(uint8_t index) {
    return config_record_size(index, triggerframe.ring.count);
}

// The page record of a reply of n bytes (the receiver's count).
static void fill_config_record(uint8_t kind, uint8_t index, const uint8_t* reply, size_t n) {
    size_t data =
        index == TF_SIPR_EEPROM_INDEX ? YURNLOG_EEPROM_BYTES : config_reply_bytes(index, n);
    const auto len = static_cast<uint8_t>(data + (index != 0 ? 1 : 0));
    sector_write_crc_init();
    sector_write_update_crc(YURNLOG_RECORD_ZERO);
    sector_write_update_crc(kind);
    sector_write_update_crc(len);
    if (index != 0) sector_write_update_crc(index);
    for (size_t i = 0; i < data; ++i)
        // The EEPROM record's layout is fixed: a short reply is padded with
        // zeros, never with bytes left over from an earlier frame.
        sector_write_update_crc(i < n ? reply[i] : 0);
    sector_write_crc();
}

void process_TF_fill_config_sector_SIPR(uint8_t kind, uint8_t index) {
    fill_config_record(kind, index, triggerframe.store, triggerframe.ring.count);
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

static int config_row_exchange(const TF_SIPR_row& row) {
    const comm_reply_shape shape = page_reply_shape(row);
    return row.page == TF_SIPR_EEPROM_PAGE ? TF_get_EEPROM_page(TF_EEPROM_PAGE_NUMBER, shape)
                                           : TF_get_config_page(row.page, shape);
}

static void write_config_record(const TF_SIPR_row& row, const uint8_t* reply, size_t n) {
    if (yurnlog_sector_freespace() < config_record_size(row.index, n)) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    fill_config_record(row.kind, row.index, reply, n);
}

int yurnlog_getconfig_row_store(const TF_SIPR_row& row) {
    if (!config_row_exchange(row)) return 0;
    write_config_record(row, triggerframe.store, triggerframe.ring.count);
    triggerframe_init();
    return 1;
}

static void keep_config_reply(size_t at) {
    capture_state.config_reply_counts[at] = triggerframe.ring.count;
    std::memcpy(config_replies[at], triggerframe.store, triggerframe.ring.count);
}

static bool config_reply_is_kept(size_t at) {
    return capture_state.config_reply_counts[at] == triggerframe.ring.count &&
           std::memcmp(config_replies[at], triggerframe.store, triggerframe.ring.count) == 0;
}

// Exchanges of one page until two replies agree, each from its own
// exchange: a reply that answered an earlier request (a late copy, an
// answer the ECU still owed) is not the same bytes twice in a row. 1 with
// the page kept.
static constexpr int CONFIG_CONFIRM_TRIES = 5;

static int confirm_config_row(size_t at) {
    bool have_one = false;
    for (int i = 0; i < CONFIG_CONFIRM_TRIES && !STOP; ++i) {
        if (!config_row_exchange(TF_SIPR_cmd[at])) return 0;
        const bool agree = have_one && config_reply_is_kept(at);
        keep_config_reply(at);
        triggerframe_init();
        if (agree) return 1;
        have_one = true;
    }
    if (!STOP) link_state.comm_last_refusal = comm_refusal::unconfirmed;
    return 0;
}

// The pages are kept until they have all been read, and reach the file only
// then (or when the recording ends early: those read so far). A clean line
// asks each page once. Should the line show a sign that a reply may answer
// another request (see comm_doubt_signs), every page read so far may be
// the answer to the one before it, and nothing of them can be trusted: they
// are all read again, each asked until two replies agree, and so is every
// page after them. The file holds only pages no sign has put in doubt.
int yurnlog_getconfig_store() {
    const uint32_t signs = link_state.comm_doubt_signs;
    bool confirming = false;
    size_t kept = 0;
    int ok = 1;
    while (kept < TF_SIPR_ROWS) {
        if (STOP) {
            ok = 0;
            break;
        }
        const int got =
            confirming ? confirm_config_row(kept) : config_row_exchange(TF_SIPR_cmd[kept]);
        if (!confirming && link_state.comm_doubt_signs != signs) {
            triggerframe_init();
            confirming = true;
            kept = 0;
            continue;
        }
        if (!got) {
            ok = 0;
            break;
        }
        if (!confirming) {
            keep_config_reply(kept);
            triggerframe_init();
        }
        ++kept;
    }
    for (size_t at = 0; at < kept; ++at)
        write_config_record(TF_SIPR_cmd[at], config_replies[at],
                            capture_state.config_reply_counts[at]);
    return ok;
}

void yurnlog_store_realtime_reply() {
    const size_t n = std::min<size_t>(triggerframe.ring.count, YURNLOG_RT_MAX_SAMPLE);
    // Timestamp record (10 bytes) + realtime record (9 + n bytes).
    const auto pair = static_cast<uint16_t>(10 + 9 + n);
    if (yurnlog_sector_freespace() < std::max(YURNLOG_RT_PAIR_RESERVE, pair)) {
        sector_clr_to_end();
        yurnlog_write_block();
    }
    const auto ts = static_cast<uint32_t>(capture_state.RT_timestamp_cnt);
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

int yurnlog_getrealtime_store_since(const timespec* base) {
    // An empty reply is no sample; the first sample of the recording sets
    // the size of all the others.
    const comm_reply_shape shape =
        capture_state.RT_sample_size == 0
            ? comm_reply_shape{1, static_cast<uint16_t>(YURNLOG_RT_MAX_SAMPLE), false, false}
            : comm_reply_shape{capture_state.RT_sample_size, capture_state.RT_sample_size, false,
                               false};
    if (!TF_send_cmd_with_retries({}, TF_CMD_REALTIME, "TF1", shape)) return 0;
    capture_state.RT_sample_size = triggerframe.ring.count;
    if (base != nullptr) {
        // When the request this reply answers went out: not when the loop
        // came round, which may be a wait for a quiet line earlier.
        const timespec& asked = comm_request_sent_at();
        capture_state.RT_timestamp_cnt = static_cast<int32_t>(
            (int64_t{asked.tv_sec - base->tv_sec} * 1000000000 + asked.tv_nsec - base->tv_nsec) /
            1000000);
    }
    yurnlog_store_realtime_reply();
    triggerframe_init();
    return 1;
}

int yurnlog_getrealtime_store() {
    return yurnlog_getrealtime_store_since(nullptr);
}
