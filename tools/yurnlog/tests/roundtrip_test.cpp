// Round trip through the logger's own writer: the logger's header, page
// and realtime code write a file from reply frames fed to its receiver byte
// by byte, as the ECU would send them; `yurnlog verify` must find the file
// sound and `yurnlog csv` must give back exactly the samples that went in.
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "header.h"
#include "link.h"
#include "logfile.h"
#include "logger_main.h"
#include "test_support.h"
#include "triggerframe.h"

namespace yurnlog::testing {
namespace {

// One reply frame on the wire: body, check low then high, escaped, end flag.
void feed_reply(const std::vector<uint8_t>& body) {
    uint16_t crc = CRC16_INIT;
    for (const uint8_t b : body) crc = _crc16_update(crc, b);
    std::vector<uint8_t> unescaped = body;
    unescaped.push_back(static_cast<uint8_t>(crc & 0xFF));
    unescaped.push_back(static_cast<uint8_t>(crc >> 8));
    for (const uint8_t b : unescaped) {
        if (b == HDLC_END || b == HDLC_ESC) {
            triggerframe_process_inc(HDLC_ESC);
            triggerframe_process_inc(static_cast<uint8_t>(b ^ HDLC_ESC_XOR));
        } else {
            triggerframe_process_inc(b);
        }
    }
    triggerframe_process_inc(HDLC_END);
}

// The receiver passes on all but the last body byte, so a reply carries
// one byte more than what is stored.
void feed_stored(std::vector<uint8_t> bytes) {
    bytes.push_back(0x5A);
    feed_reply(bytes);
}

// Sample bytes that the escaping and the record framing must survive: the
// end flag, the escape byte, the record start and zeros among them.
std::vector<uint8_t> sample(std::size_t i, std::size_t n) {
    static constexpr uint8_t awkward[] = {HDLC_END, HDLC_ESC, RECORD_START, 0x00, 0xFF};
    std::vector<uint8_t> b(n);
    for (std::size_t k = 0; k < n; ++k)
        b[k] = k % 9 == 0 ? awkward[(i + k) % 5] : static_cast<uint8_t>(i * 13 + k * 29);
    return b;
}

std::vector<KeptSample> parse_csv(const std::string& text, std::string& header) {
    std::vector<KeptSample> rows;
    std::istringstream in(text);
    std::getline(in, header);
    for (std::string line; std::getline(in, line);) {
        std::istringstream cells(line);
        std::string cell;
        std::getline(cells, cell, ',');
        KeptSample s{std::stoi(cell), {}};
        while (std::getline(cells, cell, ','))
            if (!cell.empty()) s.bytes.push_back(static_cast<uint8_t>(std::stoi(cell)));
        rows.push_back(s);
    }
    return rows;
}

// The logger creates its file in the working directory.
class InFolder {
  public:
    explicit InFolder(const std::string& path) { std::filesystem::current_path(path); }
    ~InFolder() { std::filesystem::current_path(cwd_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    std::filesystem::path cwd_ = std::filesystem::current_path();
};

TEST(RoundTrip, TheLoggersOwnFileVerifiesAndGivesBackItsSamples) {
    const TempDir dir;
    std::optional<InFolder> in_dir(std::in_place, dir.file(""));

    ringbuf_init(&comm_sndbuf, comm_sndbuf_store, COMM_SNDBUF_SIZE);
    triggerframe_init();
    sp = yurnlog_sector;
    std::strcpy(ecu_info.serial_number, "RT-0042");
    std::strcpy(ecu_info.compilation_time, "2014-01-06 10:00");
    std::strcpy(ecu_info.signature, "round trip signature");
    std::memcpy(ecu_info.details_block + ECU_VERSION_OFFSET, "v1.2.3", 7);
    ecu_info.compile_options = 0x3F;
    yurnlog_fill_hdr_fn_at(1391400306); // 2014-02-03 04:05:06 UTC
    yurnlog_create_file();
    ASSERT_GE(yurnlogfd, 0);
    yurnlog_write_block();
    const std::string file = yurnlog_filename;

    for (const TF_SIPR_row& row : TF_SIPR_cmd) {
        feed_stored(std::vector<uint8_t>(row.index == TF_SIPR_EEPROM_INDEX ? 64 : 60, row.page));
        ASSERT_EQ(com.rx_status, RX_OK);
        if (yurnlog_sector_freespace() < yurnlog_config_record_size(row.index)) {
            sector_clr_to_end();
            yurnlog_write_block();
        }
        process_TF_fill_config_sector_SIPR(row.kind, row.index);
        triggerframe_init();
    }

    // Mostly the ECU's 75-byte samples, now and then a shorter reply.
    std::vector<KeptSample> in;
    for (std::size_t i = 0; i < 300; ++i) {
        in.push_back({static_cast<int32_t>(i * 45), sample(i, i % 17 == 5 ? 60 : 75)});
        feed_stored(in.back().bytes);
        ASSERT_EQ(com.rx_status, RX_OK) << i;
        RT_timestamp_cnt = in.back().timestamp_ms;
        yurnlog_store_realtime_reply();
        triggerframe_init();
    }
    yurnlog_write_pending_close_log_go_IDLE();
    in_dir.reset();

    const std::string path = dir.file(file);
    const auto verify = run_yurnlog({"verify", path}, dir);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_TRUE(verify.out.starts_with(path + ": OK: ")) << verify.out;
    EXPECT_NE(verify.out.find("records: 14 config page, 1 EEPROM page, 300 timestamp, 300 "
                              "realtime; 300 samples of 60 to 75 bytes, 0 to 13455 ms"),
              std::string::npos)
        << verify.out;

    const auto csv = run_yurnlog({"csv", path}, dir);
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.err, "");
    std::string header;
    EXPECT_EQ(parse_csv(csv.out, header), in);
    EXPECT_TRUE(header.starts_with("timestamp_ms,b0,b1,")) << header;
    EXPECT_TRUE(header.ends_with(",b74")) << header;
}

} // namespace
} // namespace yurnlog::testing
