// The yurnlog file: the block writer and record framing, the header block
// and file name, the file's creation, whole blocks on a full disk, syncing,
// the identity query, and the config and realtime records and captures.
// Records are read back the way any reader of the format would: start byte,
// 00, kind, a length byte that counts what follows it, the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "capture.h"
#include "files.h"
#include "frames.h"
#include "header.h"
#include "link.h"
#include "logfile.h"
#include "logger_fixture.h"
#include "logger_main.h"
#include "output_capture.h"
#include "triggerframe.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

constexpr time_t kFeb3rd2014 = 1391400306; // 2014-02-03 04:05:06 UTC
const std::string kStamp = "-2014.02.03-04.05.06";

struct Record {
    size_t offset;
    uint8_t kind;
    Bytes payload; // the bytes after the length byte
    bool check_ok;
};

std::vector<Record> parse_records(const uint8_t* block, size_t end) {
    std::vector<Record> out;
    size_t pos = 0;
    while (pos + 6 <= end && block[pos] == 0x0A) {
        const size_t len = block[pos + 3];
        if (pos + 6 + len > end) break;
        const Bytes body(block + pos + 1, block + pos + 4 + len);
        const uint16_t check =
            static_cast<uint16_t>(block[pos + 4 + len] | block[pos + 5 + len] << 8);
        out.push_back({pos, block[pos + 2], Bytes(body.begin() + 3, body.end()),
                       body[0] == 0x00 && pt::crc16_modbus(body) == check});
        pos += 6 + len;
    }
    return out;
}

std::vector<Record> records_in_buffer() {
    return parse_records(yurnlog_sector, static_cast<size_t>(sp - yurnlog_sector));
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(seed + i * 3));
    return b;
}

// Leaves a good reply of n ring bytes in the receiver, after a longer frame
// filled the storage with stale bytes.
void receive_reply_of(size_t n, uint8_t seed = 1) {
    pt::feed_receiver(pt::encode_frame(Bytes(263, 0xEE)));
    triggerframe_init();
    pt::feed_receiver(pt::encode_frame(pattern(n + 1, seed)));
    ASSERT_EQ(com.rx_status, RX_OK);
    ASSERT_EQ(triggerframe.ring.count, n);
}

void set_text(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

void set_identity(const std::string& serial) {
    set_text(ecu_info.serial_number, sizeof ecu_info.serial_number, serial);
    set_text(ecu_info.compilation_time, sizeof ecu_info.compilation_time, "Jan 02 2014 10:11");
    set_text(ecu_info.signature, sizeof ecu_info.signature, "TESTECU 2014-01 r5");
    set_text(reinterpret_cast<char*>(ecu_info.details_block + ECU_VERSION_OFFSET), ECU_VERSION_LEN,
             "V1.2.3");
    ecu_info.compile_options = 0x3F;
}

off_t file_size(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? st.st_size : -1;
}

class LogFile : public testing::Test {
  protected:
    void SetUp() override { pt::reset_logger_state(-1); }
    void TearDown() override { pt::reset_logger_state(-1); }

    // Opens a recording file for the fixed instant and returns its name.
    std::string open_file(const std::string& serial = "AB1234") {
        set_identity(serial);
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        pt::OutputCapture captured(1);
        EXPECT_EQ(yurnlog_create_file(), 1);
        captured.take();
        EXPECT_GE(yurnlogfd, 0);
        return yurnlog_filename;
    }

    pt::WorkDir dir_;
};

// ------------------------------------------------------------ block writer

TEST(Itoa, DigitsPaddingAndBases) {
    struct Case {
        uint32_t value;
        uint8_t base;
        int width;
        const char* text;
    } cases[] = {
        {5, 10, -2, "05"},
        {7, 10, -4, "0007"},
        {0x3F, 16, -8, "0000003F"},
        {7, 10, 3, "  7"},
        {0, 10, 0, "0"},
        {2014, 10, -4, "2014"},
        {123, 10, -2, "123"},
        {0xABCDEF01, 16, -8, "ABCDEF01"},
        {4294967295U, 10, 0, "4294967295"},
        {4294967295U, 2, 0, "11111111111111111111111111111111"},
        {1, 10, -40, "00000000000000000000000000000001"},
        {0xFFFF, 2, 40, "                1111111111111111"},
    };
    for (const Case& c : cases) {
        char buf[ITOA_BUF_SIZE];
        EXPECT_STREQ(itoa(buf, c.value, c.base, c.width), c.text) << c.value << " " << c.width;
    }
}

TEST_F(LogFile, FreeSpaceAndBlockCompletionAtTheEdges) {
    EXPECT_EQ(yurnlog_sector_freespace(), 511);
    sp = yurnlog_sector + 511;
    EXPECT_EQ(yurnlog_sector_freespace(), 0);

    std::memset(yurnlog_sector, 0xEE, sizeof yurnlog_sector);
    sp = yurnlog_sector;
    sector_clr_to_end();
    EXPECT_EQ(Bytes(yurnlog_sector, yurnlog_sector + 512), pt::cat({Bytes(511, 0), {0x0A}}));

    std::memset(yurnlog_sector, 0xEE, sizeof yurnlog_sector);
    sp = yurnlog_sector + 100;
    sector_clr_to_end();
    EXPECT_EQ(sp, yurnlog_sector);
    EXPECT_EQ(Bytes(yurnlog_sector, yurnlog_sector + 512),
              pt::cat({Bytes(100, 0xEE), Bytes(411, 0), {0x0A}}));
}

TEST_F(LogFile, TimestampRecordFramingAndCheck) {
    struct Case {
        int32_t ms;
        Bytes stamp;
    } cases[] = {{1, {0, 0, 0, 1}}, {1000, {0, 0, 0x03, 0xE8}}, {-1, {0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        sp = yurnlog_sector;
        triggerframe_init();
        RT_timestamp_cnt = c.ms;
        yurnlog_store_realtime_reply();
        const Bytes body = pt::cat({{0x00, 0x93, 0x04}, c.stamp});
        const uint16_t check = pt::crc16_modbus(body);
        EXPECT_EQ(pt::hex(Bytes(yurnlog_sector, yurnlog_sector + 10)),
                  pt::hex(pt::cat({{0x0A}, body, {uint8_t(check & 0xFF), uint8_t(check >> 8)}})));
    }
}

// ------------------------------------------------------------------ records

TEST_F(LogFile, PageRecordLengthByteTellsTheTruth) {
    struct Case {
        uint8_t index;
        size_t n;          // bytes the reply leaves in the ring
        size_t reply_used; // reply bytes the record carries
    } cases[] = {
        {0, 60, 58}, {10, 60, 58}, {10, 56, 54},  {0, 2, 0},     {0, 1, 0},
        {0, 0, 0},   {10, 1, 0},   {0, 257, 255}, {0, 262, 255}, {10, 262, 254},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " n " + std::to_string(c.n));
        pt::reset_logger_state(-1);
        receive_reply_of(c.n, 0x21);
        const uint16_t size = yurnlog_config_record_size(c.index);
        process_TF_fill_config_sector_SIPR(5, c.index);
        EXPECT_EQ(sp - yurnlog_sector, size);
        EXPECT_EQ(size, 6 + (c.index ? 1 : 0) + c.reply_used);
        const auto recs = records_in_buffer();
        ASSERT_EQ(recs.size(), 1U);
        EXPECT_TRUE(recs[0].check_ok);
        EXPECT_EQ(recs[0].kind, 5);
        const Bytes reply = pattern(c.reply_used, 0x21);
        EXPECT_EQ(pt::hex(recs[0].payload), pt::hex(c.index ? pt::cat({{c.index}, reply}) : reply));
    }
}

TEST_F(LogFile, EepromRecordHasAFixedLayoutAndNoStaleBytes) {
    for (size_t n : {10, 64, 100}) {
        SCOPED_TRACE(n);
        pt::reset_logger_state(-1);
        receive_reply_of(n, 0x40);
        process_TF_fill_config_sector_SIPR(5, 30);
        EXPECT_EQ(sp - yurnlog_sector, 71);
        EXPECT_EQ(yurnlog_config_record_size(30), 71);
        EXPECT_EQ(pt::hex(Bytes(yurnlog_sector + 1, yurnlog_sector + 5)), "00 05 41 1E");
        const auto recs = records_in_buffer();
        ASSERT_EQ(recs.size(), 1U);
        EXPECT_TRUE(recs[0].check_ok);
        const size_t real = std::min<size_t>(n, 64);
        EXPECT_EQ(pt::hex(recs[0].payload),
                  pt::hex(pt::cat({{0x1E}, pattern(real, 0x40), Bytes(64 - real, 0)})));
    }
}

// The pair of a sample goes into the current block only when all of it fits
// before byte 511; otherwise the block is written first.
TEST_F(LogFile, RealtimePairFitsOrStartsANewBlock) {
    struct Case {
        size_t n;
        uint16_t free;
        bool block_first;
    } cases[] = {
        {75, 93, true}, {75, 94, false},  {60, 94, false},   {60, 93, true},
        {0, 94, false}, {262, 270, true}, {262, 271, false},
    };
    open_file();
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " free " + std::to_string(c.free));
        receive_reply_of(c.n, 0x60);
        sp = yurnlog_sector + 511 - c.free;
        const size_t start = c.block_first ? 0 : 511 - c.free;
        const uint32_t blocks = yurnlog_blocks_written;
        RT_timestamp_cnt = 77;
        yurnlog_store_realtime_reply();
        EXPECT_EQ(yurnlog_blocks_written - blocks, c.block_first ? 1U : 0U);
        const size_t kept = std::min<size_t>(c.n, 252);
        EXPECT_EQ(static_cast<size_t>(sp - yurnlog_sector), start + 19 + kept);
        EXPECT_LE(sp - yurnlog_sector, 511);
        const auto recs = parse_records(yurnlog_sector + start, 511 - start);
        ASSERT_GE(recs.size(), 2U);
        EXPECT_EQ(recs[0].kind, 0x93);
        EXPECT_EQ(pt::hex(recs[0].payload), "00 00 00 4D");
        EXPECT_EQ(recs[1].kind, 0x07);
        EXPECT_TRUE(recs[0].check_ok && recs[1].check_ok);
        EXPECT_EQ(yurnlog_sector[start + 13], 3 + kept); // 0x4E for a 75-byte sample
        EXPECT_EQ(pt::hex(recs[1].payload), pt::hex(pt::cat({{0, 0, 1}, pattern(kept, 0x60)})));
        triggerframe_init();
    }
}

// ------------------------------------------------------ header and file name

std::string golden_header(const std::string& serial) {
    return "# Yurn Log Header, 512 byte\n"
           "BlockSize=512\n"
           "LogVersion=2\n"
           "CurrentTime: 2014-02-03 04:05:06\n"
           "Creator=Dravinor 1.5.24 (2014-01-06)\n"
           "Version=V1.2.3\n"
           "SerialNumber=" +
           serial +
           "\n"
           "CompilationTime=Jan 02 2014 10:11\n"
           "Signature=TESTECU 2014-01 r5\n"
           "CompileOptions=0000003F\n";
}

TEST_F(LogFile, HeaderBlockByteForByte) {
    for (const char* serial : {"AB1234", ""}) {
        SCOPED_TRACE(serial);
        set_identity(serial);
        sp = yurnlog_sector + 300; // composition starts from the block's start
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        const std::string text = golden_header(serial);
        std::string want = text + std::string(511 - text.size(), '\0') + "\n";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(yurnlog_sector), 512), want);
        EXPECT_EQ(sp, yurnlog_sector);
        EXPECT_STREQ(yurnlog_filename,
                     ((*serial ? serial : "NOSERIAL") + kStamp + ".yurnlog").c_str());
    }
}

TEST_F(LogFile, IdentityTextsCannotAddOrSplitHeaderLines) {
    set_identity("AB\r\n12");
    set_text(ecu_info.signature, sizeof ecu_info.signature, "SIG\nCompileOptions=1\x7F");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    const std::string hdr(reinterpret_cast<char*>(yurnlog_sector));
    EXPECT_NE(hdr.find("\nSerialNumber=AB__12\n"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("\nSignature=SIG_CompileOptions=1_\n"), std::string::npos) << hdr;
    EXPECT_EQ(std::count(hdr.begin(), hdr.end(), '\n'), 10);
}

TEST_F(LogFile, FileNameFromTheSerial) {
    struct Case {
        std::string serial;
        std::string name_part;
    } cases[] = {
        {"AB1234", "AB1234"},
        {"", "NOSERIAL"},
        {"../../x", "_._.._x"},
        {"a/b", "a_b"},
        {"a\\b~c", "a_b_c"},
        {"AB 12:3*", "AB_12_3_"},
        {"<a>|\"b?", "_a___b_"},
        {"AB\nCD", "AB_CD"},
        {".hidden", "_hidden"},
        {"-rf", "_rf"},
        {"\xC3\xA9t\x7F", "__t_"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKL"},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        set_identity(c.serial);
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        EXPECT_EQ(std::string(yurnlog_filename), c.name_part + kStamp + ".yurnlog");
        EXPECT_LE(std::strlen(yurnlog_filename), 40U);
    }
    // The header keeps the serial whole, as far as its field goes.
    const std::string hdr(reinterpret_cast<char*>(yurnlog_sector));
    EXPECT_NE(hdr.find("\nSerialNumber=ABCDEFGHIJKLM\n"), std::string::npos);
}

// A board's clock past 2038 (and past the unsigned 32-bit end in 2106) still
// names and dates the file right: time_t is 64 bits on every target, 32-bit
// ARM included.
TEST_F(LogFile, ClockPast2038NamesAndDatesTheFile) {
    static_assert(sizeof(time_t) == 8, "a clock past 2038 would name every file 1969 or 1901");
    struct Case {
        int64_t now;
        const char* header_time;
        const char* name_time;
    } cases[] = {
        {2147483648, "2038-01-19 03:14:08", "2038.01.19-03.14.08"},
        {2214131696, "2040-02-29 12:34:56", "2040.02.29-12.34.56"},
        {4294967296, "2106-02-07 06:28:16", "2106.02.07-06.28.16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        set_identity("AB1234");
        yurnlog_fill_hdr_fn_at(static_cast<time_t>(c.now));
        const std::string hdr(reinterpret_cast<char*>(yurnlog_sector));
        EXPECT_NE(hdr.find(std::string("\nCurrentTime: ") + c.header_time + "\n"),
                  std::string::npos)
            << hdr;
        EXPECT_EQ(std::string(yurnlog_filename), std::string("AB1234-") + c.name_time + ".yurnlog");
    }
}

TEST_F(LogFile, ShorterNameAfterALongerOneEndsWithItsOwnExtension) {
    set_identity("ABCDEFGHIJKL");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    set_identity("AB");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014 + 1);
    EXPECT_STREQ(yurnlog_filename, "AB-2014.02.03-04.05.07.yurnlog");
}

// ---------------------------------------------------------------- the file

// A recording that begins within the same second as the last one gets a
// name of its own that sorts after it; the old file is left as it was.
TEST_F(LogFile, ExistingNameIsNeverTouched) {
    struct Case {
        const char* serial;
        std::vector<std::string> names;
    } cases[] = {
        {"AB1234",
         {"AB1234" + kStamp + ".yurnlog", "AB1234" + kStamp + "_1.yurnlog",
          "AB1234" + kStamp + "_2.yurnlog"}},
        {"ABCDEFGHIJKL",
         {"ABCDEFGHIJKL" + kStamp + ".yurnlog", "ABCDEFGHIJ~2014.02.03-04.05.06_1.yurnlog",
          "ABCDEFGHIJ~2014.02.03-04.05.06_2.yurnlog"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        std::string previous;
        for (size_t i = 0; i < c.names.size(); ++i) {
            set_identity(c.serial);
            yurnlog_fill_hdr_fn_at(kFeb3rd2014);
            yurnlog_sector[0] = static_cast<uint8_t>('0' + i); // mark each file's header
            pt::OutputCapture captured(1);
            EXPECT_EQ(yurnlog_create_file(), 1);
            EXPECT_EQ(captured.take(), "creating yurnlog " + c.names[i] + "\n\r");
            EXPECT_EQ(yurnlog_filename, c.names[i]);
            EXPECT_LE(c.names[i].size(), 40U);
            EXPECT_GT(c.names[i], previous);
            yurnlog_close_file();
            previous = c.names[i];
        }
        for (size_t i = 0; i < c.names.size(); ++i) {
            const std::string content = pt::read_file(c.names[i]);
            ASSERT_EQ(content.size(), 512U) << c.names[i];
            EXPECT_EQ(content[0], static_cast<char>('0' + i)) << c.names[i];
        }
    }
}

TEST_F(LogFile, CreateWithAFileOpenNeitherPrintsNorOpens) {
    const std::string first = open_file();
    const int fd = yurnlogfd;
    set_identity("OTHER");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    pt::OutputCapture captured(1);
    EXPECT_EQ(yurnlog_create_file(), 1);
    EXPECT_EQ(captured.take(), "");
    EXPECT_EQ(yurnlogfd, fd);
    EXPECT_EQ(dir_.files(), std::vector<std::string>{first});
}

struct FailingPwrite {
    static inline int calls = 0;
    static inline int err = 0;
    static ssize_t once(int fd, const void* buf, size_t len, off_t off) {
        if (++calls == 1) {
            errno = err;
            return -1;
        }
        return ::pwrite(fd, buf, len, off);
    }
};

TEST_F(LogFile, FailedBlockWriteIsReportedAndLeavesWholeBlocks) {
    struct Case {
        int err;
        off_t size_after;
        bool failed;
    } cases[] = {{ENOSPC, 1024, true}, {EINTR, 1536, false}};
    const std::string name = open_file(); // the header
    yurnlog_write_block();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        FailingPwrite::calls = 0;
        FailingPwrite::err = c.err;
        comm_sys.pwrite = FailingPwrite::once;
        pt::OutputCapture captured(2);
        yurnlog_write_block();
        const std::string err = captured.take();
        EXPECT_EQ(file_size(name), c.size_after);
        if (c.failed) {
            EXPECT_EQ(err.rfind("write error during blockwrite 512 bytes, res=-1: ", 0), 0U) << err;
            EXPECT_NE(err.find(name), std::string::npos) << err;
            EXPECT_NE(err.find("1024"), std::string::npos) << err; // the offset
            EXPECT_NE(err.find(std::strerror(ENOSPC)), std::string::npos) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        } else {
            // An interrupted write is only retried; the one lost before is counted.
            EXPECT_EQ(err, "yurnlog " + name +
                               ": block writes work again at offset 1024; 1 blocks lost\n");
        }
    }
    // The next block goes where the lost one would have gone.
    comm_sys.pwrite = ::pwrite;
    yurnlog_write_block();
    EXPECT_EQ(file_size(name), 2048);
}

struct ScriptedPwrite {
    static inline int fail_from = 0; // calls from this one on fail...
    static inline int fail_to = 0;   // ...up to before this one
    static inline int calls = 0;
    static ssize_t call(int fd, const void* buf, size_t len, off_t off) {
        ++calls;
        if (calls >= fail_from && calls < fail_to) {
            errno = ENOSPC;
            return -1;
        }
        return ::pwrite(fd, buf, len, off);
    }
};

// A card that fills up during a recording: one line when the writes start
// failing, one when they work again with the count, nothing in between; the
// file holds the blocks that were written, back to back.
TEST_F(LogFile, FullCardIsToldOnceAndTheCountWhenWritesWorkAgain) {
    const std::string name = open_file();
    ScriptedPwrite::calls = 0;
    ScriptedPwrite::fail_from = 3;
    ScriptedPwrite::fail_to = 1003;
    comm_sys.pwrite = ScriptedPwrite::call;
    pt::OutputCapture captured_err1(2);
    for (int i = 0; i < 1010; ++i) {
        sp = yurnlog_sector;
        sector_write(static_cast<uint8_t>(i & 0xFF)); // each block marked with its number
        sector_clr_to_end();
        yurnlog_write_block();
    }
    const std::string err = captured_err1.take();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_EQ(err.rfind("write error during blockwrite 512 bytes, res=-1: yurnlog " + name +
                            ": block at offset 1536 lost",
                        0),
              0U)
        << err;
    EXPECT_NE(err.find("yurnlog " + name +
                       ": block writes work again at offset 1536; 1000 blocks lost\n"),
              std::string::npos)
        << err;
    const std::string content = pt::read_file(name);
    ASSERT_EQ(content.size(), 11U * 512);
    EXPECT_EQ(content.rfind("# Yurn Log Header, 512 byte\n", 0), 0U);
    const uint8_t want[] = {0, 1, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1};
    for (size_t b = 1; b < 11; ++b)
        EXPECT_EQ(static_cast<uint8_t>(content[b * 512]), want[b - 1]) << "block " << b;
}

// A file past 2 GiB without writing 2 GiB: the seam only counts the blocks
// below the mark and writes those past it, into a sparse file.
struct SparsePwrite {
    static inline off_t real_from = 0;
    static inline off_t last_offset = -1;
    static ssize_t write(int fd, const void* buf, size_t len, off_t off) {
        last_offset = off;
        if (off < real_from) return static_cast<ssize_t>(len);
        return ::pwrite(fd, buf, len, off);
    }
};

// A recording of a few days at the wire's rate passes 2 GiB: off_t is 64 bits
// on every target, 32-bit ARM included, and blocks go on past the mark, each
// at its own offset, and a lost one is reported at its real offset.
TEST_F(LogFile, BlocksGoOnPastTwoGibibytes) {
    static_assert(sizeof(off_t) == 8, "a 32-bit board's file would stop at 2 GiB");
    constexpr off_t k2GiB = off_t{1} << 31;
    const std::string name = open_file();
    SparsePwrite::real_from = k2GiB;
    comm_sys.pwrite = SparsePwrite::write;
    // Whatever whole blocks the file holds already, up to the mark.
    for (off_t at = file_size(name); at < k2GiB; at += 512) yurnlog_write_block();
    EXPECT_EQ(SparsePwrite::last_offset, k2GiB - 512);

    std::memset(yurnlog_sector, 0x5A, 511);
    yurnlog_write_block();
    EXPECT_EQ(SparsePwrite::last_offset, k2GiB);
    EXPECT_EQ(file_size(name), k2GiB + 512);
    uint8_t back[512] = {};
    const int rfd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rfd, 0);
    EXPECT_EQ(pread(rfd, back, sizeof back, k2GiB), 512);
    close(rfd);
    EXPECT_EQ(std::memcmp(back, yurnlog_sector, sizeof back), 0);

    FailingPwrite::calls = 0;
    FailingPwrite::err = ENOSPC;
    comm_sys.pwrite = FailingPwrite::once;
    const std::string err = pt::stderr_of([] { yurnlog_write_block(); });
    EXPECT_NE(err.find("block at offset 2147484160 lost"), std::string::npos) << err;
    EXPECT_NE(err.find("file kept at 2147484160 bytes"), std::string::npos) << err;
    comm_sys.pwrite = ::pwrite;
}

// A real limit on the file size, as a full card gives: the block that does
// not fit comes back short, and the file is cut back to whole blocks.
TEST_F(LogFile, FullDiskLeavesOnlyWholeBlocksAndAMessage) {
    set_identity("FULL");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    const std::string name = yurnlog_filename;
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = open("child.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{3 * 512 + 100, 3 * 512 + 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        const uint32_t before = yurnlog_blocks_written;
        if (!yurnlog_create_file()) _exit(4);
        for (int i = 0; i < 5; ++i) yurnlog_write_block();
        _exit(yurnlog_blocks_written - before == 3 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_size(name), 3 * 512);
    const std::string err = pt::read_file("child.err");
    EXPECT_EQ(err.rfind("write error during blockwrite 512 bytes, res=100: yurnlog " + name, 0), 0U)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A card that is full when a recording begins: no file at all (no file
// without its header, no temporary left behind), said once however often
// it is tried; once there is room, the header is the file's first block.
// Both ways a card runs out: the seam's ENOSPC and a real file size limit.
TEST_F(LogFile, CardFullAtTheStartGivesNoFileUntilThereIsRoom) {
    for (const bool real_limit : {false, true}) {
        SCOPED_TRACE(real_limit ? "file size limit" : "ENOSPC from pwrite");
        pt::reset_logger_state(-1);
        set_identity("FULL");
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        const std::string name = yurnlog_filename;
        // Pipes: the size limit holds for a file that stderr goes to as well.
        int err_pipe[2], out_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        ASSERT_EQ(pipe(out_pipe), 0);
        fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(err_pipe[1], 2);
            dup2(out_pipe[1], 1);
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{0, RLIM_INFINITY};
            if (real_limit) setrlimit(RLIMIT_FSIZE, &lim);
            ScriptedPwrite::calls = 0;
            ScriptedPwrite::fail_from = 1;
            ScriptedPwrite::fail_to = real_limit ? 1 : 6;
            comm_sys.pwrite = ScriptedPwrite::call;
            for (int i = 0; i < 5; ++i)
                if (yurnlog_create_file()) _exit(3);
            if (!std::filesystem::is_empty(".")) _exit(4);
            lim.rlim_cur = RLIM_INFINITY;
            setrlimit(RLIMIT_FSIZE, &lim);
            if (!yurnlog_create_file()) _exit(5);
            yurnlog_close_file();
            fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto drain = [](int fds[2]) {
            close(fds[1]);
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
                text.append(buf, static_cast<size_t>(n));
            close(fds[0]);
            return text;
        };
        const std::string err = drain(err_pipe), out = drain(out_pipe);
        EXPECT_EQ(dir_.files(), std::vector<std::string>{name});
        EXPECT_EQ(pt::read_file(name).rfind("# Yurn Log Header, 512 byte\n", 0), 0U);
        EXPECT_EQ(file_size(name), 512);
        const std::string reason = std::strerror(real_limit ? EFBIG : ENOSPC);
        EXPECT_EQ(err, "yurnlog " + name + ": cannot create: writing its header: " + reason +
                           "; trying again with every recording\n" + "yurnlog " + name +
                           ": created, after 5 tries that failed\n");
        EXPECT_EQ(out, "creating yurnlog " + name + "\n\r");
        std::filesystem::remove(name);
    }
}

struct CountingSync {
    static inline int calls = 0;
    static int fdatasync(int fd) {
        ++calls;
        return ::fdatasync(fd);
    }
};

TEST_F(LogFile, WrittenBlocksAreSyncedWithinAboutASecondAndAtMostOnceASecond) {
    open_file();
    CountingSync::calls = 0;
    comm_sys.fdatasync = CountingSync::fdatasync;
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 0); // the header was synced as the file was made
    // The clock starts before the first sync and the logger's after it, so
    // the gap measured from here covers the logger's whole second however
    // slowly the sync returns.
    yurnlog_write_block();
    const auto first = std::chrono::steady_clock::now();
    yurnlog_sync_if_due();
    const auto first_done = std::chrono::steady_clock::now();
    EXPECT_EQ(CountingSync::calls, 1); // the first block, at once
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 1); // nothing written since
    yurnlog_write_block();
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 1); // not again within the second
    const auto deadline = first + std::chrono::seconds(5);
    // The first call made a second or more after the first sync had returned
    // must sync: "within about a second" is counted in calls, not in how
    // quickly a busy machine wakes this loop.
    bool due_call_synced = true;
    while (CountingSync::calls < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // between exchanges
        const bool due = std::chrono::steady_clock::now() - first_done >= std::chrono::seconds(1);
        yurnlog_sync_if_due();
        if (due && CountingSync::calls < 2) due_call_synced = false;
    }
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_EQ(CountingSync::calls, 2);
    EXPECT_TRUE(due_call_synced) << "a call a second after the last sync did not sync";
    EXPECT_GE(gap, std::chrono::milliseconds(990));
    EXPECT_LT(gap, std::chrono::milliseconds(2500));
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 2); // nothing new to sync

    const uint32_t syncs = yurnlog_sync_count;
    yurnlog_close_file();
    EXPECT_EQ(yurnlog_sync_count, syncs + 1);
    EXPECT_EQ(yurnlogfd, -1);
}

// A power cut can keep a rename and lose the data of the file renamed: the
// header must be on the card before the recording has its name.
struct NameAtSync {
    static inline std::vector<std::string> seen; // per fdatasync: the names, and the size synced
    static int fdatasync(int fd) {
        struct stat st {};
        std::ostringstream entry;
        entry << (fstat(fd, &st) == 0 ? st.st_size : -1) << " bytes;";
        for (const auto& e : std::filesystem::directory_iterator("."))
            entry << " " << e.path().filename().string();
        seen.push_back(entry.str());
        return ::fdatasync(fd);
    }
};

TEST_F(LogFile, HeaderIsSyncedBeforeTheRecordingHasItsName) {
    NameAtSync::seen.clear();
    comm_sys.fdatasync = NameAtSync::fdatasync;
    const std::string name = open_file();
    ASSERT_FALSE(NameAtSync::seen.empty());
    // The first sync is of the header alone, while no recording is named.
    EXPECT_TRUE(NameAtSync::seen.front().starts_with("512 bytes;")) << NameAtSync::seen.front();
    EXPECT_EQ(NameAtSync::seen.front().find(".yurnlog"), std::string::npos)
        << NameAtSync::seen.front();
    EXPECT_EQ(dir_.files(), std::vector<std::string>{name});
}

// ---------------------------------------------------------- identity query

Bytes identity_reply(const std::string& text) {
    return pt::cat({pt::bytes_of(text), {0x00, 0xA5, 0x5A}});
}

Bytes details_reply() {
    Bytes d = pattern(18, 0x30);
    for (char ch : std::string("V1.2.3")) d.push_back(static_cast<uint8_t>(ch));
    return pt::cat({d, {0x00, 0x3F, 0xA5, 0x5A}});
}

const std::vector<Bytes> kIdentityRequests = {{3, 0xF2}, {2, 0xF2}, {5, 0xF2}, {4, 0xF2}};

TEST_F(LogFile, IdentityQueryOpensARecording) {
    EcuLink link({Ecu::reply(identity_reply("SN42")),
                  Ecu::reply(identity_reply("Feb 01 2014 09:00")),
                  Ecu::reply(identity_reply("TESTECU sig")), Ecu::reply(details_reply())});
    pt::OutputCapture captured(1);
    EXPECT_EQ(yurnlog_getecudetails_store(), 1);
    const std::string out = captured.take();
    EXPECT_EQ(link.ecu().request_bodies(), kIdentityRequests);
    const auto files = dir_.files();
    ASSERT_EQ(files.size(), 1U);
    EXPECT_TRUE(
        std::regex_match(files[0], std::regex(R"(SN42-\d{4}(\.\d\d){2}-\d\d(\.\d\d){2}\.yurnlog)")))
        << files[0];
    EXPECT_EQ(out, "creating yurnlog " + files[0] + "\n\r");
    const std::string content = pt::read_file(files[0]);
    ASSERT_EQ(content.size(), 512U);
    for (const char* line :
         {"\nVersion=V1.2.3\n", "\nSerialNumber=SN42\n", "\nCompilationTime=Feb 01 2014 09:00\n",
          "\nSignature=TESTECU sig\n", "\nCompileOptions=0000003F\n"})
        EXPECT_NE(content.find(line), std::string::npos) << line;
}

TEST_F(LogFile, IdentityFailureOnTheThirdRowAsksNoMoreAndCreatesNoFile) {
    EcuLink link({Ecu::reply(identity_reply("SN42")), Ecu::reply(identity_reply("Feb 01 2014")),
                  Ecu::silence(), Ecu::reply(details_reply())});
    pt::OutputCapture captured(1);
    EXPECT_EQ(yurnlog_getecudetails_store(), 0);
    EXPECT_EQ(captured.take(), "");
    EXPECT_FALSE(link.ecu().wait_for_requests(4, std::chrono::milliseconds(100)));
    EXPECT_EQ(link.ecu().request_bodies(),
              std::vector<Bytes>(kIdentityRequests.begin(), kIdentityRequests.begin() + 3));
    EXPECT_TRUE(dir_.files().empty());
    EXPECT_EQ(yurnlogfd, -1);
}

TEST_F(LogFile, RepliesNeverWritePastTheirField) {
    struct Case {
        size_t n; // ring count of the reply
        size_t copied;
    } cases[] = {{0, 0}, {1, 0}, {5, 4}, {14, 13}, {40, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        receive_reply_of(c.n, 0x50);
        uint8_t dest[24];
        std::memset(dest, 0xCC, sizeof dest);
        fill_string_ringbuf_shift_empty(dest, 13);
        EXPECT_EQ(pt::hex(Bytes(dest, dest + sizeof dest)),
                  pt::hex(pt::cat({pattern(c.copied, 0x50), Bytes(sizeof dest - c.copied, 0xCC)})));
    }
}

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

TEST_F(LogFile, ConfigCaptureStoresTheFifteenPagesInOrder) {
    expect_config_capture(15);
}

TEST_F(LogFile, ConfigCaptureEndsAtTheFirstPageWithoutReply) {
    expect_config_capture(6);
}

TEST_F(LogFile, ConfigRecordFitsOrStartsANewBlock) {
    struct Case {
        size_t n;
        size_t record;
        bool block_first;
    } cases[] = {{56, 61, false}, {60, 65, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EcuLink link({Ecu::reply(pattern(c.n + 1, 0x70)), Ecu::hang_up()});
        open_file();
        sp = yurnlog_sector + 450; // 61 bytes free
        const uint32_t blocks = yurnlog_blocks_written;
        EXPECT_EQ(yurnlog_getconfig_store(), 0);
        EXPECT_EQ(yurnlog_blocks_written - blocks, c.block_first ? 1U : 0U);
        const size_t start = c.block_first ? 0 : 450;
        EXPECT_EQ(static_cast<size_t>(sp - yurnlog_sector), start + c.record);
        const auto recs = parse_records(yurnlog_sector + start, 511 - start);
        ASSERT_EQ(recs.size(), 1U);
        EXPECT_TRUE(recs[0].check_ok);
        yurnlog_close_file();
        std::filesystem::remove(yurnlog_filename);
    }
}

TEST_F(LogFile, RealtimeCaptureRetriesBadChecks) {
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
        RT_timestamp_cnt = 1000;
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

// ------------------------------------------------------------ card care

void touch(const std::string& name, const std::string& content = "") {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    if (!content.empty()) {
        ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    }
    close(fd);
}

// The name a recording gets at a clock second, given the files already
// there: the first of a second keeps the plain name, later ones a suffix
// that sorts after every name of that second before it, however many there
// are, and never a name freed by a deletion.
TEST_F(LogFile, NamesAtOneClockSecondNeverRunOutAndKeepTheirOrder) {
    const std::string t = "2014.02.03-04.05.06";
    struct Case {
        const char* what;
        std::string serial;
        std::vector<std::string> there;
        std::string name;
    } cases[] = {
        {"first of the second", "AB1234", {}, "AB1234-" + t + ".yurnlog"},
        {"second", "AB1234", {"AB1234-" + t + ".yurnlog"}, "AB1234-" + t + "_1.yurnlog"},
        {"after _9", "AB1234", {"AB1234-" + t + "_9.yurnlog"}, "AB1234-" + t + "_A.yurnlog"},
        {"after _Z, the first one gone",
         "AB1234",
         {"AB1234-" + t + "_Z.yurnlog"},
         "AB1234-" + t + "_b10.yurnlog"},
        {"after _bZZ", "AB1234", {"AB1234-" + t + "_bZZ.yurnlog"}, "AB1234-" + t + "_c100.yurnlog"},
        {"long serial after _Z",
         "ABCDEFGHIJKL",
         {"ABCDEFGHIJ~" + t + "_Z.yurnlog"},
         "ABCDEFGH~" + t + "_b10.yurnlog"},
        {"long serial after _bZZ",
         "ABCDEFGHIJKL",
         {"ABCDEFGH~" + t + "_bZZ.yurnlog"},
         "ABCDEFG~" + t + "_c100.yurnlog"},
        {"others' names do not count",
         "AB1234",
         {"AB1234-" + t + "_z.yurnlog", "AB12345-" + t + "_5.yurnlog",
          "AB1234-2014.02.03-04.05.07_5.yurnlog", "AB1234-" + t + "_5.yurnlog.bak"},
         "AB1234-" + t + ".yurnlog"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pt::reset_logger_state(-1);
        for (const std::string& f : dir_.files()) std::filesystem::remove(f);
        for (const std::string& f : c.there) touch(f);
        set_identity(c.serial);
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        pt::OutputCapture captured_out1(1);
        EXPECT_EQ(yurnlog_create_file(), 1);
        captured_out1.take();
        EXPECT_EQ(yurnlog_filename, c.name);
        EXPECT_LE(c.name.size(), 40U);
        if (c.name != c.serial + "-" + t + ".yurnlog") {
            for (const std::string& f : c.there) EXPECT_GT(c.name, f); // listing order
        }
        EXPECT_EQ(file_size(c.name), 512);
    }
}

// A board that boots to the same clock second on every drive: every drive
// gets a file, in order.
TEST_F(LogFile, FiftyRecordingsInOneSecondGiveFiftyFilesInOrder) {
    for (const char* serial : {"AB1234", "ABCDEFGHIJKL"}) {
        SCOPED_TRACE(serial);
        std::vector<std::string> made;
        for (int i = 0; i < 50; ++i) {
            set_identity(serial);
            yurnlog_fill_hdr_fn_at(9); // 1970-01-01 00:00:09
            pt::OutputCapture captured_out2(1);
            ASSERT_EQ(yurnlog_create_file(), 1) << i;
            captured_out2.take();
            yurnlog_close_file();
            made.push_back(yurnlog_filename);
            yurnlog_name_parts parts{};
            ASSERT_TRUE(yurnlog_parse_name(yurnlog_filename, &parts)) << yurnlog_filename;
            EXPECT_EQ(parts.clash, static_cast<uint32_t>(i));
            EXPECT_STREQ(parts.time_text, "1970.01.01-00.00.09");
            EXPECT_LE(made.back().size(), 40U);
        }
        EXPECT_TRUE(std::is_sorted(made.begin(), made.end())) << made[35] << " " << made[36];
        EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), 50U);
        for (const std::string& f : made) std::filesystem::remove(f);
    }
}

// A year before the build is a clock that was never set: told once, and the
// header still carries the clock's time.
TEST_F(LogFile, UnsetClockIsToldOnceAndStillStampsTheHeader) {
    struct Case {
        time_t when;
        const char* header_time;
        bool told;
    } cases[] = {
        {9, "CurrentTime: 1970-01-01 00:00:09\n", true},
        {kFeb3rd2014, "CurrentTime: 2014-02-03 04:05:06\n", true},
        {time(nullptr), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        header_state_reset();
        set_identity("AB1234");
        pt::OutputCapture captured_err2(2);
        yurnlog_fill_hdr_fn_at(c.when);
        yurnlog_fill_hdr_fn_at(c.when + 1);
        const std::string err = captured_err2.take();
        if (c.told) {
            EXPECT_EQ(err.rfind("clock not set: it says ", 0), 0U) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            yurnlog_fill_hdr_fn_at(c.when);
            const std::string hdr(reinterpret_cast<char*>(yurnlog_sector));
            EXPECT_NE(hdr.find(c.header_time), std::string::npos) << hdr;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

// Only names this logger makes are its own: keep-free deletes nothing else.
TEST(LogFileNames, OwnNamesAndOthers) {
    const std::string t = "-2014.02.03-04.05.06";
    struct Case {
        std::string name;
        bool own;
        uint32_t clash;
    } cases[] = {
        {"AB1234" + t + ".yurnlog", true, 0},
        {"NOSERIAL" + t + "_7.yurnlog", true, 7},
        {"AB1234" + t + "_b10.yurnlog", true, 36},
        {"ABCDEFGHIJ~2014.02.03-04.05.06_Z.yurnlog", true, 35},
        {"ABCDEFGH~2014.02.03-04.05.06_b10.yurnlog", true, 36},
        {"ABCDEFGHIJKL" + t + ".yurnlog", true, 0},
        {"ABCDEFGHIJKLM" + t + ".yurnlog", false, 0},
        {"AB~2014.02.03-04.05.06_1.yurnlog", false, 0}, // a cut serial is cut to its room
        {"AB1234" + t + "_0.yurnlog", false, 0},
        {"AB1234" + t + "_b05.yurnlog", false, 0},
        {"AB1234" + t + "_c10.yurnlog", false, 0},
        {"AB1234-2014.13.03-04.05.06.yurnlog", false, 0},
        {"AB1234" + t + ".yurnlog.bak", false, 0},
        {"AB1234" + t + ".YURNLOG", false, 0},
        {".AB1234" + t + ".yurnlog", false, 0},
        {"-AB1234" + t + ".yurnlog", false, 0},
        {"A/B" + t + ".yurnlog", false, 0},
        {".Pellomar-new.tmp", false, 0},
        {"my notes" + t + ".yurnlog", false, 0},
        {"A:B" + t + ".yurnlog", false, 0},
        {"notes.txt", false, 0},
        {t.substr(1) + ".yurnlog", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        yurnlog_name_parts parts{};
        EXPECT_EQ(yurnlog_parse_name(c.name.c_str(), &parts), c.own);
        if (c.own) {
            EXPECT_EQ(parts.clash, c.clash);
        }
    }
}

// A recording as another logger (or an earlier run) left it: a header
// block and one data block.
void make_recording(const std::string& name) {
    std::string bytes = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n";
    bytes.resize(1023, '\0');
    bytes[511] = '\n';
    bytes += '\n';
    touch(name, bytes);
}

std::vector<std::string> deleted_in(const std::string& err) {
    static const std::regex line("keep-free: deleted (\\S+) \\(\\d+ bytes\\)");
    std::vector<std::string> out;
    for (auto m = std::sregex_iterator(err.begin(), err.end(), line); m != std::sregex_iterator();
         ++m)
        out.push_back((*m)[1]);
    return out;
}

// Keep-free deletes the recordings in the order they were made, whatever
// the clock said when each was named (a board without a clock, a clock once
// set in the future); those made before the order was kept come first, by
// the time in their names. It deletes nothing else: not a file that only
// looks like one by its name, a name the logger cannot make, a symbolic link,
// a directory, a pipe, a file with a second link, a recording another logger
// holds open, nor this logger's own; a temporary file nobody holds is
// cleared, one that is held stays.
TEST_F(LogFile, KeepFreeDeletesRecordingsInTheOrderTheyWereMadeAndNothingElse) {
    yurnlog_set_keep_free(1);                  // kept already: the order is kept, nothing deleted
    touch(".Pellomar-order", "AB1234-2014.0"); // a line torn by a power cut
    std::vector<std::string> made;
    for (const time_t clock :
         {time_t{1780000000}, time_t{9}, time_t{2209000000}, time_t{9}, kFeb3rd2014}) {
        set_identity("AB1234");
        yurnlog_fill_hdr_fn_at(clock);
        pt::OutputCapture out(1), err(2);
        ASSERT_EQ(yurnlog_create_file(), 1);
        yurnlog_write_block();
        yurnlog_close_file();
        made.push_back(yurnlog_filename);
    }
    ASSERT_EQ(made[3], "AB1234-1970.01.01-00.00.09_1.yurnlog");
    std::string order = "AB1234-2014.0\n";
    for (const std::string& f : made) order += f + "\n";
    EXPECT_EQ(pt::read_file(".Pellomar-order"), order);
    // Made before the order was kept (by an older logger, or the order lost).
    const std::vector<std::string> unlisted = {"OLD-2020.01.01-00.00.00.yurnlog",
                                               "OLD-2030.01.01-00.00.00.yurnlog"};
    for (const std::string& f : {unlisted[1], unlisted[0]}) make_recording(f);

    std::vector<std::string> stay = {"notes-2020.01.01-00.00.03.yurnlog",
                                     "notes.txt",
                                     "AB1234-2014.02.03-04.05.06.yurnlog.bak",
                                     "my notes-2020.01.01-00.00.03.yurnlog",
                                     "backup.bin",
                                     "HL-2001.01.01-00.00.00.yurnlog",
                                     "LOCKED-2000.01.01-00.00.00.yurnlog",
                                     "LINK-2000.01.01-00.00.00.yurnlog",
                                     "DIR-2000.01.01-00.00.00.yurnlog",
                                     "FIFO-2000.01.01-00.00.00.yurnlog",
                                     ".Pellomar-4000000-2.tmp"};
    touch(stay[0], "not a recording, though named like one");
    touch(stay[1], "keep me");
    make_recording(stay[2]);
    make_recording(stay[3]);
    make_recording(stay[4]);
    ASSERT_EQ(link(stay[4].c_str(), stay[5].c_str()), 0);
    make_recording(stay[6]);
    const int held = open(stay[6].c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0); // another logger's open recording
    ASSERT_EQ(symlink(stay[3].c_str(), stay[7].c_str()), 0);
    ASSERT_EQ(mkdir(stay[8].c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(stay[9].c_str(), 0644), 0);
    touch(stay[10]);
    const int held_tmp = open(stay[10].c_str(), O_RDONLY);
    ASSERT_EQ(flock(held_tmp, LOCK_EX), 0); // a logger about to name it
    touch(".Pellomar-4000000-1.tmp");       // left by a logger killed meanwhile

    yurnlog_set_keep_free(UINT64_MAX / 2);
    set_identity("AB1234");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014 + 1);
    pt::OutputCapture out(1), captured(2);
    ASSERT_EQ(yurnlog_create_file(), 1); // nothing left to delete, far above the floor
    std::string err = captured.take();
    out.take();
    std::vector<std::string> want = unlisted;
    want.insert(want.end(), made.begin(), made.end());
    EXPECT_EQ(deleted_in(err), want) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(want.size() + 1)) << err;
    EXPECT_NE(err.find("no closed recording is left to delete"), std::string::npos) << err;

    // During the recording: a recording made meanwhile goes, its own file
    // never.
    make_recording("AB1234-1999.01.01-00.00.00.yurnlog");
    pt::OutputCapture during(2);
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (file_size("AB1234-1999.01.01-00.00.00.yurnlog") >= 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = ended || yurnlog_tend_if_due();
    }
    err = during.take();
    EXPECT_FALSE(ended);
    EXPECT_EQ(deleted_in(err), std::vector<std::string>{"AB1234-1999.01.01-00.00.00.yurnlog"});
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err; // "none left" told once
    stay.push_back(yurnlog_filename);
    stay.push_back(".Pellomar-order");
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(dir_.files(), stay);
    close(held);
    close(held_tmp);
}

// A file is made whole before it is named, with no name another process
// could share: unnamed where the file system can, else under a temporary
// name unique to the process; either way nothing but the recording is left,
// and the open recording is locked against every other logger's deletion.
TEST_F(LogFile, NewFilesAreWholeLockedAndLeaveNothingBehind) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "temporary name");
        yurnlog_unnamed_files = unnamed;
        for (const std::string& f : dir_.files()) std::filesystem::remove(f);
        pt::reset_logger_state(-1);
        // Left by a process of this number before a reboot: passed over, and
        // removed since no one holds it.
        touch(".Pellomar-" + std::to_string(getpid()) + "-1.tmp");
        // An older logger's file on its way to its name: never touched.
        touch(".Pellomar-new.tmp", "theirs");
        const int theirs = open(".Pellomar-new.tmp", O_RDONLY);
        ASSERT_EQ(flock(theirs, LOCK_EX), 0);
        std::vector<std::string> made{".Pellomar-new.tmp"};
        for (int i = 0; i < 2; ++i) {
            set_identity("AB1234");
            yurnlog_fill_hdr_fn_at(kFeb3rd2014);
            pt::OutputCapture out(1), err(2);
            ASSERT_EQ(yurnlog_create_file(), 1);
            made.push_back(yurnlog_filename);
            EXPECT_EQ(dir_.files(), made);
            const int probe = open(made.back().c_str(), O_RDONLY);
            EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
            EXPECT_EQ(errno, EWOULDBLOCK);
            close(probe);
            yurnlog_close_file();
            EXPECT_EQ(file_size(made.back()), 512);
        }
        EXPECT_EQ(made[2], "AB1234" + kStamp + "_1.yurnlog");
        EXPECT_EQ(pt::read_file(".Pellomar-new.tmp"), "theirs");
        close(theirs);
    }
    yurnlog_unnamed_files = true;
}

// A keep-free that the file system can never have free would delete every
// Card care that cannot read the log directory or its free space says so,
// naming the directory and the error, once, and deletes nothing: never
// "no closed recording is left to delete" about a directory it could not
// read.
struct BlindCare {
    static ssize_t getdents64(int, void*, size_t) {
        errno = EIO;
        return -1;
    }
    static int fstatvfs(int, struct statvfs*) {
        errno = EIO;
        return -1;
    }
};

TEST_F(LogFile, KeepFreeThatCannotReadTheDirectorySaysSo) {
    struct Case {
        const char* what;
        bool entries; // else the free space
    } cases[] = {{"the entries", true}, {"the free space", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pt::reset_logger_state(-1);
        const std::string old = "AB1234-1999.01.01-00.00.00.yurnlog";
        make_recording(old);
        if (c.entries)
            comm_sys.getdents64 = BlindCare::getdents64;
        else
            comm_sys.fstatvfs = BlindCare::fstatvfs;
        yurnlog_set_keep_free(UINT64_MAX / 2);
        set_identity("AB1234");
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        pt::OutputCapture out(1), captured(2);
        EXPECT_EQ(yurnlog_create_file(), 1);
        yurnlog_close_file();
        EXPECT_EQ(yurnlog_create_file(), 1); // the same trouble: not told again
        out.take();
        const std::string err = captured.take();
        EXPECT_EQ(err, std::string("keep-free: cannot read ") + c.what + " of " + dir_.path() +
                           ": Input/output error; nothing deleted until it can\n");
        EXPECT_GE(file_size(old), 0) << "nothing deleted";
        yurnlog_close_file();
        sys_settings_reset();
        std::remove(old.c_str());
    }
}

// recording: refused, with both sizes named.
TEST_F(LogFile, KeepFreeLargerThanTheFileSystemIsRefused) {
    struct statvfs v {};
    ASSERT_EQ(statvfs(".", &v), 0);
    const uint64_t size = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
    pt::OutputCapture quiet(2);
    EXPECT_TRUE(yurnlog_keep_free_fits(1 << 20, "1M"));
    EXPECT_TRUE(yurnlog_keep_free_fits(0, "0"));
    EXPECT_EQ(quiet.take(), "");
    pt::OutputCapture captured(2);
    EXPECT_FALSE(yurnlog_keep_free_fits(size, "SIZE"));
    const std::string err = captured.take();
    EXPECT_EQ(err.rfind("Pellomar: --keep-free SIZE is " + std::to_string(size) +
                            " bytes, but the file system of " + dir_.path() +
                            " can never have that much free: it has ",
                        0),
              0U)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

struct FailingSync {
    static inline int calls = 0;
    static int fail(int) {
        ++calls;
        errno = EIO;
        return -1;
    }
};

// A dying card shows itself in its syncs: told once a recording, each time
// a recording meets it, however many syncs fail in it (the header's, the
// directory's, the blocks', the file's at its close).
TEST_F(LogFile, SyncFailuresAreToldOnceARecording) {
    comm_sys.fdatasync = FailingSync::fail;
    comm_sys.fsync = FailingSync::fail;
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        FailingSync::calls = 0;
        set_identity("AB1234");
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        pt::OutputCapture captured(2), out(1);
        ASSERT_EQ(yurnlog_create_file(), 1);
        const std::string name = yurnlog_filename;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (FailingSync::calls < 4 && std::chrono::steady_clock::now() < deadline) {
            yurnlog_write_block();
            yurnlog_sync_if_due();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        yurnlog_close_file();
        const std::string err = captured.take();
        EXPECT_GE(FailingSync::calls, 5);
        EXPECT_EQ(err, "yurnlog " + name + ": fdatasync failed: " + std::strerror(EIO) +
                           "; the card may be failing (told once a recording)\n");
    }
}

// A card pulled and put back: the log directory is found again by its path.
// While it is missing no file can be made (said once); a recording whose
// directory went away is ended so that the next one goes into the new one.
TEST_F(LogFile, DirectoryRemovedAndMadeAgainIsUsedAgain) {
    const std::string path = dir_.path();
    const std::string first = open_file();
    std::filesystem::remove(first);
    ASSERT_EQ(rmdir(path.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    pt::OutputCapture captured_err7(2);
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = yurnlog_tend_if_due();
    }
    std::string err = captured_err7.take();
    EXPECT_TRUE(ended);
    EXPECT_EQ(err, "yurnlog " + first + ": the file was removed from " + path +
                       "; ending the recording\n");
    yurnlog_close_file();

    ASSERT_EQ(rmdir(path.c_str()), 0);
    set_identity("AB1234");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014 + 1);
    pt::OutputCapture captured_err8(2);
    EXPECT_EQ(yurnlog_create_file(), 0);
    EXPECT_EQ(yurnlog_create_file(), 0);
    err = captured_err8.take();
    EXPECT_EQ(err, "yurnlog " + std::string(yurnlog_filename) + ": cannot create: log directory " +
                       path + ": " + std::strerror(ENOENT) +
                       "; trying again with every recording\n");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    pt::OutputCapture captured_out4(1);
    pt::OutputCapture captured_err9(2);
    EXPECT_EQ(yurnlog_create_file(), 1);
    captured_out4.take();
    EXPECT_NE(captured_err9.take().find("created, after 2 tries that failed"), std::string::npos);
    EXPECT_EQ(file_size(path + "/" + yurnlog_filename), 512);
    yurnlog_close_file();
}

// The samples of one recording: an empty reply is no sample, and once the
// first sample has set their size a reply of another size is refused; each
// is asked again and only the ECU's answer that fits is stored.
TEST_F(LogFile, RealtimeReplyThatIsNoSampleIsAskedAgain) {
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
    comm_line_in_doubt = false;
    EXPECT_EQ(RT_sample_size, 0);
}

// Each recording's identity is its own replies: a shorter serial, or an
// empty reply, leaves nothing of the one before; a reply longer than its
// field gives its first bytes.
TEST_F(LogFile, IdentityIsClearedBeforeEachQuery) {
    const Bytes empty = {0xFF, 0xFF, 0x7E};
    auto identity = [&](const Bytes& serial_wire) {
        return std::vector<Ecu::Step>{
            Ecu::wire(serial_wire), Ecu::reply(identity_reply("Feb 01 2014 09:00")),
            Ecu::reply(identity_reply("SIG")), Ecu::reply(details_reply())};
    };
    std::vector<Ecu::Step> script = identity(pt::encode_frame(identity_reply("LONGSERIAL12")));
    // Without a NUL: the text is what the reply holds, and no more.
    for (const auto& s : identity(pt::encode_frame(pt::cat({pt::bytes_of("SN7"), {0xA5, 0x5A}}))))
        script.push_back(s);
    // The empty serial; then a 14-character serial, longer than its field,
    // and an empty comptime, signature and details block.
    for (const auto& s : identity(empty)) script.push_back(s);
    script.push_back(Ecu::reply(identity_reply("FOURTEENCHARS!")));
    script.push_back(Ecu::wire(empty));
    script.push_back(Ecu::wire(empty));
    script.push_back(Ecu::wire(empty));
    EcuLink link(script);
    struct Want {
        const char* prefix;
        const char* serial_line;
        const char* comptime_line;
        const char* version_line;
    } wants[] = {
        {"LONGSERIAL12-", "\nSerialNumber=LONGSERIAL12\n", "\nCompilationTime=Feb 01 2014 09:00\n",
         "\nVersion=V1.2.3\n"},
        {"SN7-", "\nSerialNumber=SN7\n", "\nCompilationTime=Feb 01 2014 09:00\n",
         "\nVersion=V1.2.3\n"},
        {"NOSERIAL-", "\nSerialNumber=\n", "\nCompilationTime=Feb 01 2014 09:00\n",
         "\nVersion=V1.2.3\n"},
        {"FOURTEENCHAR-", "\nSerialNumber=FOURTEENCHARS\n", "\nCompilationTime=\n", "\nVersion=\n"},
    };
    pt::OutputCapture err(2);
    for (const Want& w : wants) {
        SCOPED_TRACE(w.prefix);
        int opened = 0;
        (void)pt::stdout_of([&] { opened = yurnlog_getecudetails_store(); });
        ASSERT_EQ(opened, 1);
        const std::string name = yurnlog_filename;
        yurnlog_close_file();
        EXPECT_TRUE(name.starts_with(w.prefix)) << name;
        const std::string header = pt::read_file(name);
        for (const char* line : {w.serial_line, w.comptime_line, w.version_line})
            EXPECT_NE(header.find(line), std::string::npos) << line << " in " << header;
    }
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(ecu_info.compile_options, 0);
}

} // namespace
