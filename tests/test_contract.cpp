// The contract with the ECU and with every reader of a yurnlog file, written
// out once as literal bytes from the protocol's tables: the request body of
// every identity and page command in the order they are asked, each page
// record's kind, index and length byte, the EEPROM record, the realtime
// record's prefix and length byte, the ten header lines and the name rule.
// Nothing here is taken from the logger's own tables, so that a change to
// any of these facts in the logger (a page moved, a kind renumbered, a line
// renamed) fails here, whatever the rest of the suite follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card/logfile.h"
#include "files.h"
#include "frames.h"
#include "line/triggerframe.h"
#include "logger_fixture.h"
#include "output_capture.h"
#include "record/capture.h"
#include "record/header.h"

namespace {

using pt::Bytes;
using Ecu = pt::ScriptedEcu;

constexpr time_t kFeb3rd2014 = 1391400306; // 2014-02-03 04:05:06 UTC

// The pages in the order they are read: request body, record kind, index
// byte (0: none), as the ECU's command set and the file format have them.
struct PageContract {
    Bytes request;
    uint8_t kind;
    uint8_t index;
};
const PageContract kPages[] = {
    {{0xFF, 0x01, 0xF4}, 0x05, 10}, {{0xFF, 0x0A, 0xF4}, 0x05, 5},  {{0xFF, 0x08, 0xF4}, 0x05, 6},
    {{0xFF, 0x0E, 0xF4}, 0x05, 3},  {{0xFF, 0x00, 0xF4}, 0x0D, 0},  {{0xFF, 0x02, 0xF4}, 0x05, 12},
    {{0xFF, 0x04, 0xF4}, 0x05, 13}, {{0xFF, 0x0F, 0xF4}, 0x05, 11}, {{0xFF, 0x03, 0xF4}, 0x0E, 0},
    {{0xFF, 0x0C, 0xF4}, 0x05, 14}, {{0xFF, 0x0D, 0xF4}, 0x05, 18}, {{0xFF, 0x11, 0xF4}, 0x05, 15},
    {{0xFF, 0x06, 0xF4}, 0x05, 20}, {{0xFF, 0x07, 0xF4}, 0x05, 21},
};
const Bytes kIdentityRequests[] = {{0x03, 0xF2}, {0x02, 0xF2}, {0x05, 0xF2}, {0x04, 0xF2}};
const Bytes kEepromRequest = {0x0C, 0xF5};
const Bytes kRealtimeRequest = {0xA0};

// A record as it lies in a block: 0A, the body, the body's CRC-16/MODBUS
// low byte first.
Bytes record(const Bytes& body) {
    const uint16_t c = pt::crc16_modbus(body);
    return pt::cat({{0x0A}, body, {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)}});
}

// Page p's data, told from every other page's: p, p ^ 0x55, 0x22.
Bytes page_data(uint8_t p) {
    return {p, static_cast<uint8_t>(p ^ 0x55), 0x22};
}

Bytes bytes_from(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

class Contract : public ::testing::Test {
  protected:
    void SetUp() override { pt::reset_logger_state(-1); }
    void TearDown() override { pt::reset_logger_state(-1); }
    pt::WorkDir work_; // nothing is to be written, but if it is, not here
};

// One recording's opening, pages and first sample: what goes on the wire,
// in order, and what goes into the header block and the records.
TEST_F(Contract, RequestsHeaderAndRecordsAreTheProtocolsOwn) {
    std::vector<Ecu::Step> script = {
        // Each text NUL-terminated, two more bytes after it that are not taken.
        Ecu::reply(pt::cat({pt::bytes_of("SN42"), {0x00, 0xA5, 0x5A}})),
        Ecu::reply(pt::cat({pt::bytes_of("Feb 01 2014 09:00"), {0x00, 0xA5, 0x5A}})),
        Ecu::reply(pt::cat({pt::bytes_of("TESTECU sig"), {0x00, 0xA5, 0x5A}})),
        // Details: bytes 18 to 24 the version, byte 25 the compile options.
        Ecu::reply(
            pt::cat({bytes_from(0x30, 18), pt::bytes_of("V1.2.3"), {0x00, 0x3F, 0xA5, 0x5A}})),
    };
    // A page reply: its data, then three bytes that are not stored.
    for (const PageContract& p : kPages)
        script.push_back(Ecu::reply(pt::cat({page_data(p.request[1]), {0xA1, 0xA2, 0xA3}})));
    // The EEPROM page: 64 bytes, then one that is not stored.
    script.push_back(Ecu::reply(pt::cat({bytes_from(0x80, 64), {0xA4}})));
    // A sample of 75 bytes, then one that is not stored.
    script.push_back(Ecu::reply(pt::cat({bytes_from(0x01, 75), {0xA5}})));
    pt::EcuLink link(script);

    ASSERT_EQ(TF_get_and_fill_ecudetails(), 1);
    // Before the logger was built: said on standard error, not our business.
    (void)pt::stderr_of([] { yurnlog_fill_hdr_fn_at(kFeb3rd2014); });
    const std::string text = "# Yurn Log Header, 512 byte\n"
                             "BlockSize=512\n"
                             "LogVersion=2\n"
                             "CurrentTime: 2014-02-03 04:05:06\n"
                             "Creator=Dravinor 1.5.24 (2014-01-06)\n"
                             "Version=V1.2.3\n"
                             "SerialNumber=SN42\n"
                             "CompilationTime=Feb 01 2014 09:00\n"
                             "Signature=TESTECU sig\n"
                             "CompileOptions=0000003F\n";
    std::string header(512, '\0');
    header.replace(0, text.size(), text);
    header[511] = '\n';
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(yurnlog_sector), 512), header);
    EXPECT_STREQ(yurnlog_filename, "SN42-2014.02.03-04.05.06.yurnlog");

    logblock_state.sp = yurnlog_sector;
    ASSERT_EQ(yurnlog_getconfig_store(), 1);
    capture_state.RT_timestamp_cnt = 1000;
    ASSERT_EQ(yurnlog_getrealtime_store(), 1);

    std::vector<Bytes> want_requests(std::begin(kIdentityRequests), std::end(kIdentityRequests));
    Bytes want_records;
    for (const PageContract& p : kPages) {
        want_requests.push_back(p.request);
        const Bytes data = page_data(p.request[1]);
        // The length byte counts what follows it: the index byte, if any, and the data.
        const Bytes body = p.index == 0 ? pt::cat({{0x00, p.kind, 0x03}, data})
                                        : pt::cat({{0x00, p.kind, 0x04, p.index}, data});
        want_records = pt::cat({want_records, record(body)});
    }
    want_requests.push_back(kEepromRequest);
    want_records =
        pt::cat({want_records, record(pt::cat({{0x00, 0x05, 0x41, 0x1E}, bytes_from(0x80, 64)}))});
    want_requests.push_back(kRealtimeRequest);
    want_records = pt::cat({want_records, record({0x00, 0x93, 0x04, 0x00, 0x00, 0x03, 0xE8})});
    want_records =
        pt::cat({want_records,
                 record(pt::cat({{0x00, 0x07, 0x4E, 0x00, 0x00, 0x01}, bytes_from(0x01, 75)}))});

    std::vector<std::string> got_requests, want_hex;
    for (const Bytes& b : link.ecu().request_bodies()) got_requests.push_back(pt::hex(b));
    for (const Bytes& b : want_requests) want_hex.push_back(pt::hex(b));
    EXPECT_EQ(got_requests, want_hex);
    ASSERT_LE(want_records.size(), 511U);
    EXPECT_EQ(pt::hex(Bytes(yurnlog_sector, yurnlog_sector + want_records.size())),
              pt::hex(want_records));
    EXPECT_EQ(logblock_state.sp, yurnlog_sector + want_records.size());
}

// The name: the serial (NOSERIAL when empty; a path separator or a control
// character made '_'; at most 12 characters), "-", the UTC time as
// YYYY.MM.DD-hh.mm.ss, ".yurnlog".
TEST_F(Contract, FileNameIsSerialDashTimeDotYurnlog) {
    struct Case {
        const char* serial;
        const char* name;
    } cases[] = {
        {"SN42", "SN42-2014.02.03-04.05.06.yurnlog"},
        {"", "NOSERIAL-2014.02.03-04.05.06.yurnlog"},
        {"AB/CD\\E", "AB_CD_E-2014.02.03-04.05.06.yurnlog"},
        {"AB\nCD", "AB_CD-2014.02.03-04.05.06.yurnlog"},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKL-2014.02.03-04.05.06.yurnlog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        std::memset(&header_state.ecu_info, 0, sizeof header_state.ecu_info);
        std::memcpy(header_state.ecu_info.serial_number, c.serial,
                    std::min(std::strlen(c.serial), sizeof header_state.ecu_info.serial_number));
        (void)pt::stderr_of([] { yurnlog_fill_hdr_fn_at(kFeb3rd2014); });
        EXPECT_STREQ(yurnlog_filename, c.name);
    }
}

} // namespace
