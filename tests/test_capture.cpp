// The config pages and the realtime samples as records: the fifteen pages in
// order, a capture that ends at the first page without a reply, records that
// fit or start a new block, retried bad checks, a reply that is no sample.
#include "log_fixture.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

// ------------------------------------------------------- config and realtime

using PageRow = TF_SIPR_row;
constexpr const TF_SIPR_row (&kPages)[TF_SIPR_ROWS] = TF_SIPR_cmd;

Bytes page_request(const PageRow& r) {
    return r.page == TF_SIPR_EEPROM_PAGE ? Bytes{12, 0xF5} : Bytes{0xFF, r.page, 0xF4};
}

// Rows answered in order; the first row left unanswered gets a hang-up.
void expect_config_capture(size_t answered) {
    std::vector<Ecu::Step> script;
    for (size_t i = 0; i < answered; ++i)
        script.push_back(
            Ecu::reply(pattern(kPages[i].index == 30 ? 65 : 21, static_cast<uint8_t>(0x10 * i))));
    script.push_back(Ecu::hang_up());
    EcuLink link(script);
    EXPECT_EQ(yurnlog_getconfig_store(), answered == 15 ? 1 : 0);
    const auto reqs = link.ecu().request_bodies();
    ASSERT_EQ(reqs.size(), std::min<size_t>(answered + 1, 15));
    const auto recs = records_in_buffer();
    ASSERT_EQ(recs.size(), answered);
    for (size_t i = 0; i < reqs.size(); ++i) {
        const PageRow& r = kPages[i];
        SCOPED_TRACE("row " + std::to_string(i + 1));
        EXPECT_EQ(pt::hex(reqs[i]), pt::hex(page_request(r)));
        if (i >= answered) continue;
        EXPECT_TRUE(recs[i].check_ok);
        EXPECT_EQ(recs[i].kind, r.kind);
        const Bytes reply = pattern(r.index == 30 ? 64 : 18, static_cast<uint8_t>(0x10 * i));
        const Bytes want = r.index == 0 ? reply : pt::cat({{r.index}, reply});
        EXPECT_EQ(pt::hex(recs[i].payload), pt::hex(want));
    }
}

class Capture : public LogFixture {};

TEST_F(Capture, ConfigCaptureStoresTheFifteenPagesInOrder) {
    expect_config_capture(15);
}

TEST_F(Capture, ConfigCaptureEndsAtTheFirstPageWithoutReply) {
    expect_config_capture(6);
}

// A sign of doubt during the pages (here a reply that does not fit): every
// page is read again from the first, each asked until two replies agree,
// and only those reach the block buffer; a stale reply first is outvoted.
TEST_F(Capture, ConfigCaptureReadsEveryPageAgainAfterASignOfDoubt) {
    const auto page = [](size_t row, uint8_t seed) {
        return pattern(kPages[row].index == 30 ? 65 : 21, seed);
    };
    std::vector<Ecu::Step> script;
    for (size_t i = 0; i < 3; ++i)
        script.push_back(Ecu::reply(page(i, static_cast<uint8_t>(0xA0 + i))));
    script.push_back(Ecu::wire({0xFF, 0xFF, 0x7E})); // row 4: empty, does not fit
    script.push_back(Ecu::reply(page(3, 0xA3)));
    script.push_back(Ecu::reply(page(0, 0x99))); // a stale one before row 1's two
    for (size_t i = 0; i < 15; ++i)
        for (int twice = 0; twice < 2; ++twice)
            script.push_back(Ecu::reply(page(i, static_cast<uint8_t>(0x10 * i))));
    EcuLink link(script);
    pt::OutputCapture captured(2);
    EXPECT_EQ(yurnlog_getconfig_store(), 1);
    EXPECT_EQ(captured.take(), "TF2 REPLY DOES NOT FIT, retrying; cnt 1\n\r");
    const auto reqs = link.ecu().request_bodies();
    ASSERT_EQ(reqs.size(), 3U + 2U + 1U + 30U);
    EXPECT_EQ(pt::hex(reqs[5]), pt::hex(page_request(kPages[0])));
    EXPECT_EQ(pt::hex(reqs[35]), pt::hex(page_request(kPages[14])));
    const auto recs = records_in_buffer();
    ASSERT_EQ(recs.size(), 15U);
    for (size_t i = 0; i < 15; ++i) {
        SCOPED_TRACE("row " + std::to_string(i + 1));
        const PageRow& r = kPages[i];
        const Bytes reply = pattern(r.index == 30 ? 64 : 18, static_cast<uint8_t>(0x10 * i));
        EXPECT_EQ(pt::hex(recs[i].payload),
                  pt::hex(r.index == 0 ? reply : pt::cat({{r.index}, reply})));
    }
}

TEST_F(Capture, ConfigRecordFitsOrStartsANewBlock) {
    struct Case {
        size_t n;
        size_t record;
        bool block_first;
    } cases[] = {{56, 61, false}, {60, 65, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EcuLink link({Ecu::reply(pattern(c.n + 1, 0x70)), Ecu::hang_up()});
        open_file();
        logblock_state.sp = yurnlog_sector + 450; // 61 bytes free
        const uint32_t blocks = logblock_state.yurnlog_blocks_written;
        EXPECT_EQ(yurnlog_getconfig_store(), 0);
        EXPECT_EQ(logblock_state.yurnlog_blocks_written - blocks, c.block_first ? 1U : 0U);
        const size_t start = c.block_first ? 0 : 450;
        EXPECT_EQ(static_cast<size_t>(logblock_state.sp - yurnlog_sector), start + c.record);
        const auto recs = parse_records(yurnlog_sector + start, 511 - start);
        ASSERT_EQ(recs.size(), 1U);
        EXPECT_TRUE(recs[0].check_ok);
        yurnlog_close_file();
        std::filesystem::remove(yurnlog_filename);
    }
}

TEST_F(Capture, RealtimeCaptureRetriesBadChecks) {
    struct Case {
        int bad;
        int result;
        int messages;
    } cases[] = {{1, 1, 1}, {4, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        const Bytes sample = pattern(76, 0x90);
        std::vector<Ecu::Step> script(static_cast<size_t>(c.bad), Ecu::bad_check(sample));
        script.push_back(Ecu::reply(sample));
        EcuLink link(script);
        capture_state.RT_timestamp_cnt = 1000;
        pt::OutputCapture captured(2);
        EXPECT_EQ(yurnlog_getrealtime_store(), c.result);
        EXPECT_EQ(captured.take(), pt::retry_messages("TF1", c.messages));
        for (const Bytes& body : link.ecu().request_bodies()) EXPECT_EQ(pt::hex(body), "A0");
        const auto recs = records_in_buffer();
        ASSERT_EQ(recs.size(), c.result ? 2U : 0U);
        if (c.result) {
            EXPECT_EQ(pt::hex(recs[0].payload), "00 00 03 E8");
            EXPECT_EQ(yurnlog_sector[13], 0x4E);
            EXPECT_EQ(pt::hex(recs[1].payload),
                      pt::hex(pt::cat({{0, 0, 1}, Bytes(sample.begin(), sample.end() - 1)})));
        }
    }
}

// The samples of one recording: an empty reply is no sample, and once the
// first sample has set their size a reply of another size is refused; each
// is asked again and only the ECU's answer that fits is stored.
TEST_F(Capture, RealtimeReplyThatIsNoSampleIsAskedAgain) {
    const Bytes first = pattern(76, 0x10), second = pattern(76, 0x20);
    EcuLink link({Ecu::reply(first), Ecu::wire({0xFF, 0xFF, 0x7E}), Ecu::reply(pattern(75, 0x30)),
                  Ecu::reply(pattern(77, 0x40)), Ecu::reply(second)});
    const std::string err = pt::stderr_of([] {
        EXPECT_EQ(yurnlog_getrealtime_store(), 1);
        EXPECT_EQ(yurnlog_getrealtime_store(), 1);
    });
    const std::string fits = "TF1 REPLY DOES NOT FIT, retrying; cnt ";
    EXPECT_EQ(err, fits + "1\n\r" + fits + "2\n\r" + fits + "3\n\r");
    EXPECT_EQ(link.ecu().requests().size(), 5U);
    const auto recs = records_in_buffer();
    ASSERT_EQ(recs.size(), 4U);
    EXPECT_EQ(pt::hex(recs[1].payload),
              pt::hex(pt::cat({{0, 0, 1}, Bytes(first.begin(), first.end() - 1)})));
    EXPECT_EQ(pt::hex(recs[3].payload),
              pt::hex(pt::cat({{0, 0, 1}, Bytes(second.begin(), second.end() - 1)})));
    // A new recording sets its own size.
    comm_init();
    link_state.comm_line_in_doubt = false;
    EXPECT_EQ(capture_state.RT_sample_size, 0);
}

} // namespace
