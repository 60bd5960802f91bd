// header: the opening of a recording.
//
// A recording begins when all four identity replies came back good: they are
// the proof that an ECU is there. The header block is text (byte 511 a line
// feed), so an identity text must never be able to add, split or end a line.
#include "record/header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "card/logfile.h"
#include "line/link.h"
#include "line/tf_commands.h"
#include "sys.h"
#include "yurnlog_format.h"

// ------------------------------------------------ state (all of the module's)
header_state_t header_state;
// A board without a real-time clock boots to 1970 or to the last time a
// clock-saving service stored: a year before the logger was built is told
// once on standard error (the header still carries the clock's time).

void header_state_reset() {
    header_state = {};
}
// ---------------------------------------------------------------------------

#ifndef PELLOMAR_BUILD_YEAR
#define PELLOMAR_BUILD_YEAR 2026
#endif

static void header_note_unset_clock(const tm& t) {
    const int year = t.tm_year + 1900;
    if (header_state.header_clock_told || year >= PELLOMAR_BUILD_YEAR) return;
    header_state.header_clock_told = true;
    fprintf(stderr,
            "clock not set: it says %04d-%02d-%02d %02d:%02d:%02d UTC, before %d when this "
            "logger was built; recordings are named and stamped with that time\n",
            year, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, PELLOMAR_BUILD_YEAR);
}

const TF_ecui_row TF_ecui[TF_ECUI_ROWS] = {
    {.cmd_lo = TF_ID_SERIAL,
     .cmd_hi = TF_CMD_IDENTITY,
     .dest = reinterpret_cast<uint8_t*>(header_state.ecu_info.serial_number),
     .dest_size = ECU_SERIAL_LEN},
    {.cmd_lo = TF_ID_COMPTIME,
     .cmd_hi = TF_CMD_IDENTITY,
     .dest = reinterpret_cast<uint8_t*>(header_state.ecu_info.compilation_time),
     .dest_size = ECU_COMPTIME_LEN},
    {.cmd_lo = TF_ID_SIGNATURE,
     .cmd_hi = TF_CMD_IDENTITY,
     .dest = reinterpret_cast<uint8_t*>(header_state.ecu_info.signature),
     .dest_size = ECU_SIGNATURE_LEN},
    {.cmd_lo = TF_ID_DETAILS,
     .cmd_hi = TF_CMD_IDENTITY,
     .dest = header_state.ecu_info.details_block,
     .dest_size = ECU_DETAILS_LEN},
};

void fill_string_ringbuf_shift_empty(uint8_t* dest, size_t dest_size) {
    // The ring holds the reply from the start of its storage; its last byte is
    // not part of the text. A reply longer than its field gives its first
    // bytes: an ECU whose serial or signature is longer than ours is still
    // an ECU to record.
    const uint16_t c = triggerframe.ring.count;
    if (c == 0) return;
    std::memcpy(dest, triggerframe.store, std::min<size_t>(c - 1U, dest_size));
}

// Any length is an answer (a short details block leaves the rest zero), but
// asked once a recording, it must be the only frame on the line.
static constexpr comm_reply_shape IDENTITY_REPLY_SHAPE = {0, TRIGGERFRAME_STORE_SIZE, true, true};

int TF_get_and_fill_ecudetails() {
    // Each recording's identity is what its own replies said: nothing of an
    // earlier, longer one may show through a shorter or an empty reply.
    std::memset(&header_state.ecu_info, 0, sizeof header_state.ecu_info);
    for (const TF_ecui_row& row : TF_ecui) {
        // A stop between the queries ends the opening: no recording is begun.
        if (STOP || !TF_send_2byte_cmd(row.cmd_lo, row.cmd_hi, IDENTITY_REPLY_SHAPE)) return 0;
        fill_string_ringbuf_shift_empty(row.dest, row.dest_size);
        triggerframe_init();
    }
    header_state.ecu_info.compile_options =
        header_state.ecu_info.details_block[ECU_COMPILE_OPTIONS_OFFSET];
    return 1;
}

// An identity text as a header value: up to its NUL or the field's end, with
// control characters replaced so that no reply can add, split or end a line.
static void sp_put_header_text(const char* text, size_t field_size) {
    for (size_t i = 0; i < field_size && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        sp_putc(c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
    }
    sp_putc('\n');
}

void yurnlog_fill_hdr_fn_at(time_t now) {
    tm t{};
    gmtime_r(&now, &t);
    header_note_unset_clock(t);
    char y[ITOA_BUF_SIZE], mo[ITOA_BUF_SIZE], d[ITOA_BUF_SIZE], h[ITOA_BUF_SIZE], mi[ITOA_BUF_SIZE],
        s[ITOA_BUF_SIZE], opt[ITOA_BUF_SIZE];
    itoa(y, static_cast<uint32_t>(t.tm_year + 1900), 10, -4);
    itoa(mo, static_cast<uint32_t>(t.tm_mon + 1), 10, -2);
    itoa(d, static_cast<uint32_t>(t.tm_mday), 10, -2);
    itoa(h, static_cast<uint32_t>(t.tm_hour), 10, -2);
    itoa(mi, static_cast<uint32_t>(t.tm_min), 10, -2);
    itoa(s, static_cast<uint32_t>(t.tm_sec), 10, -2);
    itoa(opt, header_state.ecu_info.compile_options, 16, -8);

    yurnlog_block_rewind();
    sp_putss_c(YURNLOG_HDR_TITLE, "", '\n');
    sp_putss_c(YURNLOG_HDR_BLOCK_SIZE, YURNLOG_HDR_BLOCK_SIZE_VALUE, '\n');
    sp_putss_c(YURNLOG_HDR_LOG_VERSION, YURNLOG_HDR_LOG_VERSION_VALUE, '\n');
    sp_putss_c(YURNLOG_HDR_CURRENT_TIME, y, '-');
    sp_putss_c(mo, "", '-');
    sp_putss_c(d, "", ' ');
    sp_putss_c(h, "", ':');
    sp_putss_c(mi, "", ':');
    sp_putss_c(s, "", '\n');
    sp_putss(YURNLOG_HDR_CREATOR, "Dravinor 1.5.24 (2014-01-06)\n");
    sp_puts(YURNLOG_HDR_VERSION);
    sp_put_header_text(
        reinterpret_cast<const char*>(header_state.ecu_info.details_block + ECU_VERSION_OFFSET),
        ECU_VERSION_LEN);
    sp_puts(YURNLOG_HDR_SERIAL_NUMBER);
    sp_put_header_text(header_state.ecu_info.serial_number, ECU_SERIAL_LEN);
    sp_puts(YURNLOG_HDR_COMPILATION_TIME);
    sp_put_header_text(header_state.ecu_info.compilation_time, ECU_COMPTIME_LEN);
    sp_puts(YURNLOG_HDR_SIGNATURE);
    sp_put_header_text(header_state.ecu_info.signature, ECU_SIGNATURE_LEN);
    sp_putss_c(YURNLOG_HDR_COMPILE_OPTIONS, opt, '\n');
    sector_clr_to_end();

    char name_time[YURNLOG_TIME_TEXT_SIZE];
    yurnlog_time_text(t, name_time);
    logfile_set_name(header_state.ecu_info.serial_number, ECU_SERIAL_LEN, name_time);
}

void yurnlog_fill_hdr_fn() {
    yurnlog_fill_hdr_fn_at(sys_calls.time(nullptr));
}

int yurnlog_getecudetails_store() {
    if (!TF_get_and_fill_ecudetails()) return YURNLOG_NO_ECU;
    yurnlog_fill_hdr_fn();
    return yurnlog_create_file() ? YURNLOG_OPENED : YURNLOG_NO_FILE;
}
