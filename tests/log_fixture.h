// What the log file's tests share: the fixed instant, records read back the
// way any reader of the format would (start byte, 00, kind, a length byte
// that counts what follows it, the check), the identity the header is made
// from, files made in the test's directory, and the fixture that gives each
// test a fresh logger in a directory of its own.
#pragma once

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

#include "board/logger_main.h"
#include "card/logfile.h"
#include "files.h"
#include "frames.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "logger_fixture.h"
#include "output_capture.h"
#include "record/capture.h"
#include "record/header.h"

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

inline std::vector<Record> parse_records(const uint8_t* block, size_t end) {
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

inline std::vector<Record> records_in_buffer() {
    return parse_records(yurnlog_sector, static_cast<size_t>(logblock_state.sp - yurnlog_sector));
}

inline Bytes pattern(size_t n, uint8_t seed) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(seed + i * 3));
    return b;
}

// Leaves a good reply of n ring bytes in the receiver, after a longer frame
// filled the storage with stale bytes.
inline void receive_reply_of(size_t n, uint8_t seed = 1) {
    pt::feed_receiver(pt::encode_frame(Bytes(263, 0xEE)));
    triggerframe_init();
    pt::feed_receiver(pt::encode_frame(pattern(n + 1, seed)));
    ASSERT_EQ(com.rx_status, RX_OK);
    ASSERT_EQ(triggerframe.ring.count, n);
}

inline void set_text(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

inline void set_identity(const std::string& serial) {
    set_text(header_state.ecu_info.serial_number, sizeof header_state.ecu_info.serial_number,
             serial);
    set_text(header_state.ecu_info.compilation_time, sizeof header_state.ecu_info.compilation_time,
             "Jan 02 2014 10:11");
    set_text(header_state.ecu_info.signature, sizeof header_state.ecu_info.signature,
             "TESTECU 2014-01 r5");
    set_text(reinterpret_cast<char*>(header_state.ecu_info.details_block + ECU_VERSION_OFFSET),
             ECU_VERSION_LEN, "V1.2.3");
    header_state.ecu_info.compile_options = 0x3F;
}

inline off_t file_size(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? st.st_size : -1;
}

// The fixture of every log file module's tests; each file gives it its
// module's name as its suite (class LogBlock : public LogFixture {}).
class LogFixture : public testing::Test {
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

inline void touch(const std::string& name, const std::string& content = "") {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << name;
    if (!content.empty()) {
        ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    }
    close(fd);
}

// A recording as another logger (or an earlier run) left it: a header
// block and one data block.
inline void make_recording(const std::string& name) {
    std::string bytes = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n";
    bytes.resize(1023, '\0');
    bytes[511] = '\n';
    bytes += '\n';
    touch(name, bytes);
}

inline std::vector<std::string> deleted_in(const std::string& err) {
    static const std::regex line("keep-free: deleted (\\S+) \\(\\d+ bytes\\)");
    std::vector<std::string> out;
    for (auto m = std::sregex_iterator(err.begin(), err.end(), line); m != std::sregex_iterator();
         ++m)
        out.push_back((*m)[1]);
    return out;
}

// pwrite failing with ENOSPC for the calls from fail_from up to before
// fail_to: a card that is full for a while.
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

} // namespace
