// Round trip through the logger's own writer: the logger's header code and
// its page and realtime capture steps (exchanges, block fitting and all)
// write a file from the replies of an ECU on a socket pair;
// `yurnlog verify` must find the file sound and `yurnlog csv` must give back
// exactly the samples that went in.
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "board/logger_main.h"
#include "card/logfile.h"
#include "csv.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "logger_fixture.h"
#include "record/capture.h"
#include "record/header.h"
#include "test_support.h"

namespace yurnlog::testing {
namespace {

// The receiver passes on all but the last body byte, so a reply carries
// one byte more than what is stored.
pt::Bytes reply_storing(std::vector<uint8_t> bytes) {
    bytes.push_back(0x5A);
    return pt::encode_frame(bytes);
}

// The ECU, answering within the call that sends it a request: every end
// flag the logger writes puts the next reply on the line at once, so no
// exchange waits on a thread of the test, however busy the machine.
struct InstantEcu {
    static inline std::vector<pt::Bytes> replies;
    static inline size_t next = 0;
    static inline int line = -1; // the ECU's end of the socket pair
    static ssize_t write(int /*fd*/, const void* buf, size_t len) {
        const auto* p = static_cast<const uint8_t*>(buf);
        for (size_t i = 0; i < len; ++i) {
            if (p[i] != HDLC_END || next >= replies.size()) continue;
            const pt::Bytes& r = replies[next++];
            if (send(line, r.data(), r.size(), 0) != static_cast<ssize_t>(r.size())) return -1;
        }
        return static_cast<ssize_t>(len);
    }
};

// Sample bytes that the escaping and the record framing must survive: the
// end flag, the escape byte, the record start and zeros among them.
std::vector<uint8_t> sample(std::size_t i, std::size_t n) {
    static constexpr uint8_t awkward[] = {HDLC_END, HDLC_ESC, RECORD_START, 0x00, 0xFF};
    std::vector<uint8_t> b(n);
    for (std::size_t k = 0; k < n; ++k)
        b[k] = k % 9 == 0 ? awkward[(i + k) % 5] : static_cast<uint8_t>(i * 13 + k * 29);
    return b;
}

TEST(RoundTrip, TheLoggersOwnFileVerifiesAndGivesBackItsSamples) {
    const TempDir dir;
    std::optional<pt::InDir> in_dir(std::in_place, dir.path());

    // The ECU's 75-byte samples; now and then a shorter reply comes first,
    // which the logger refuses and asks again, so the file holds none.
    std::vector<KeptSample> in;
    for (std::size_t i = 0; i < 300; ++i)
        in.push_back({static_cast<int32_t>(i * 45), sample(i, 75)});
    // The ECU answers the fifteen page requests, then every sample request.
    InstantEcu::replies.clear();
    InstantEcu::next = 0;
    for (const TF_SIPR_row& row : TF_SIPR_cmd)
        InstantEcu::replies.push_back(reply_storing(
            std::vector<uint8_t>(row.index == TF_SIPR_EEPROM_INDEX ? 64 : 60, row.page)));
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (i % 17 == 5) InstantEcu::replies.push_back(reply_storing(sample(i, 60)));
        InstantEcu::replies.push_back(reply_storing(in[i].bytes));
    }
    int line[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, line), 0);
    pt::reset_logger_state(line[0]);
    InstantEcu::line = line[1];
    sys_calls.write = InstantEcu::write;

    std::strcpy(header_state.ecu_info.serial_number, "RT-0042");
    std::strcpy(header_state.ecu_info.compilation_time, "2014-01-06 10:00");
    std::strcpy(header_state.ecu_info.signature, "round trip signature");
    std::memcpy(header_state.ecu_info.details_block + ECU_VERSION_OFFSET, "v1.2.3", 7);
    header_state.ecu_info.compile_options = 0x3F;
    yurnlog_fill_hdr_fn_at(1391400306);  // 2014-02-03 04:05:06 UTC
    ASSERT_EQ(yurnlog_create_file(), 1); // the header is the file's first block
    ASSERT_GE(yurnlogfd, 0);
    const std::string file = yurnlog_filename;

    // The logger's own capture steps, block fitting included.
    ASSERT_EQ(yurnlog_getconfig_store(), 1);
    for (const KeptSample& s : in) {
        capture_state.RT_timestamp_cnt = s.timestamp_ms;
        ASSERT_EQ(yurnlog_getrealtime_store(), 1) << s.timestamp_ms;
    }
    yurnlog_write_pending_close_log_go_IDLE();
    EXPECT_EQ(InstantEcu::next, InstantEcu::replies.size()) << "requests asked for";
    pt::reset_logger_state(-1);
    close(line[0]);
    close(line[1]);
    in_dir.reset();

    const std::string path = dir.file(file);
    const auto verify = run_yurnlog({"verify", path});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_TRUE(verify.out.starts_with(path + ": OK: ")) << verify.out;
    EXPECT_NE(verify.out.find("records: 14 config page, 1 EEPROM page, 300 timestamp, 300 "
                              "realtime; 300 samples of 75 bytes, 0 to 13455 ms"),
              std::string::npos)
        << verify.out;

    const auto csv = run_yurnlog({"csv", path});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    std::string header;
    std::vector<KeptSample> out;
    for (const pt::CsvSample& row : pt::parse_samples_csv(csv.out, &header))
        out.push_back({static_cast<int32_t>(row.timestamp_ms), row.bytes});
    EXPECT_EQ(out, in);
    EXPECT_TRUE(header.starts_with("timestamp_ms,b0,b1,")) << header;
    EXPECT_TRUE(header.ends_with(",b74")) << header;
}

} // namespace
} // namespace yurnlog::testing
