// The block writer: record framing and the block's edges, the records of
// each kind, whole blocks when writes fail or the card is full, blocks past
// 2 GiB, and syncs: within about a second, at most once a second, failures
// told once a recording.
#include "log_fixture.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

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

class LogBlock : public LogFixture {};

TEST_F(LogBlock, FreeSpaceAndBlockCompletionAtTheEdges) {
    EXPECT_EQ(yurnlog_sector_freespace(), 511);
    logblock_state.sp = yurnlog_sector + 511;
    EXPECT_EQ(yurnlog_sector_freespace(), 0);

    std::memset(yurnlog_sector, 0xEE, sizeof yurnlog_sector);
    logblock_state.sp = yurnlog_sector;
    sector_clr_to_end();
    EXPECT_EQ(Bytes(yurnlog_sector, yurnlog_sector + 512), pt::cat({Bytes(511, 0), {0x0A}}));

    std::memset(yurnlog_sector, 0xEE, sizeof yurnlog_sector);
    logblock_state.sp = yurnlog_sector + 100;
    sector_clr_to_end();
    EXPECT_EQ(logblock_state.sp, yurnlog_sector);
    EXPECT_EQ(Bytes(yurnlog_sector, yurnlog_sector + 512),
              pt::cat({Bytes(100, 0xEE), Bytes(411, 0), {0x0A}}));
}

TEST_F(LogBlock, TimestampRecordFramingAndCheck) {
    struct Case {
        int32_t ms;
        Bytes stamp;
    } cases[] = {{1, {0, 0, 0, 1}}, {1000, {0, 0, 0x03, 0xE8}}, {-1, {0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        logblock_state.sp = yurnlog_sector;
        triggerframe_init();
        capture_state.RT_timestamp_cnt = c.ms;
        yurnlog_store_realtime_reply();
        const Bytes body = pt::cat({{0x00, 0x93, 0x04}, c.stamp});
        const uint16_t check = pt::crc16_modbus(body);
        EXPECT_EQ(pt::hex(Bytes(yurnlog_sector, yurnlog_sector + 10)),
                  pt::hex(pt::cat({{0x0A}, body, {uint8_t(check & 0xFF), uint8_t(check >> 8)}})));
    }
}

// ------------------------------------------------------------------ records

TEST_F(LogBlock, PageRecordLengthByteTellsTheTruth) {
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
        EXPECT_EQ(logblock_state.sp - yurnlog_sector, size);
        EXPECT_EQ(size, 6 + (c.index ? 1 : 0) + c.reply_used);
        const auto recs = records_in_buffer();
        ASSERT_EQ(recs.size(), 1U);
        EXPECT_TRUE(recs[0].check_ok);
        EXPECT_EQ(recs[0].kind, 5);
        const Bytes reply = pattern(c.reply_used, 0x21);
        EXPECT_EQ(pt::hex(recs[0].payload), pt::hex(c.index ? pt::cat({{c.index}, reply}) : reply));
    }
}

TEST_F(LogBlock, EepromRecordHasAFixedLayoutAndNoStaleBytes) {
    for (size_t n : {10, 64, 100}) {
        SCOPED_TRACE(n);
        pt::reset_logger_state(-1);
        receive_reply_of(n, 0x40);
        process_TF_fill_config_sector_SIPR(5, 30);
        EXPECT_EQ(logblock_state.sp - yurnlog_sector, 71);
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
TEST_F(LogBlock, RealtimePairFitsOrStartsANewBlock) {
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
        logblock_state.sp = yurnlog_sector + 511 - c.free;
        const size_t start = c.block_first ? 0 : 511 - c.free;
        const uint32_t blocks = logblock_state.yurnlog_blocks_written;
        capture_state.RT_timestamp_cnt = 77;
        yurnlog_store_realtime_reply();
        EXPECT_EQ(logblock_state.yurnlog_blocks_written - blocks, c.block_first ? 1U : 0U);
        const size_t kept = std::min<size_t>(c.n, 252);
        EXPECT_EQ(static_cast<size_t>(logblock_state.sp - yurnlog_sector), start + 19 + kept);
        EXPECT_LE(logblock_state.sp - yurnlog_sector, 511);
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

TEST_F(LogBlock, FailedBlockWriteIsReportedAndLeavesWholeBlocks) {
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
        sys_calls.pwrite = FailingPwrite::once;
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
    sys_calls.pwrite = ::pwrite;
    yurnlog_write_block();
    EXPECT_EQ(file_size(name), 2048);
}

// A card that fills up during a recording: one line when the writes start
// failing, one when they work again with the count, nothing in between; the
// file holds the blocks that were written, back to back.
TEST_F(LogBlock, FullCardIsToldOnceAndTheCountWhenWritesWorkAgain) {
    const std::string name = open_file();
    ScriptedPwrite::calls = 0;
    ScriptedPwrite::fail_from = 3;
    ScriptedPwrite::fail_to = 1003;
    sys_calls.pwrite = ScriptedPwrite::call;
    pt::OutputCapture captured_err1(2);
    for (int i = 0; i < 1010; ++i) {
        logblock_state.sp = yurnlog_sector;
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
TEST_F(LogBlock, BlocksGoOnPastTwoGibibytes) {
    static_assert(sizeof(off_t) == 8, "a 32-bit board's file would stop at 2 GiB");
    constexpr off_t k2GiB = off_t{1} << 31;
    const std::string name = open_file();
    SparsePwrite::real_from = k2GiB;
    sys_calls.pwrite = SparsePwrite::write;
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
    sys_calls.pwrite = FailingPwrite::once;
    const std::string err = pt::stderr_of([] { yurnlog_write_block(); });
    EXPECT_NE(err.find("block at offset 2147484160 lost"), std::string::npos) << err;
    EXPECT_NE(err.find("file kept at 2147484160 bytes"), std::string::npos) << err;
    sys_calls.pwrite = ::pwrite;
}

// A real limit on the file size, as a full card gives: the block that does
// not fit comes back short, and the file is cut back to whole blocks.
TEST_F(LogBlock, FullDiskLeavesOnlyWholeBlocksAndAMessage) {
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
        const uint32_t before = logblock_state.yurnlog_blocks_written;
        if (!yurnlog_create_file()) _exit(4);
        for (int i = 0; i < 5; ++i) yurnlog_write_block();
        _exit(logblock_state.yurnlog_blocks_written - before == 3 ? 0 : 3);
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

struct CountingSync {
    static inline int calls = 0;
    static int fdatasync(int fd) {
        ++calls;
        return ::fdatasync(fd);
    }
};

TEST_F(LogBlock, WrittenBlocksAreSyncedASecondApartAndNoMoreOften) {
    pt::StoppedClock clock;
    open_file();
    CountingSync::calls = 0;
    sys_calls.fdatasync = CountingSync::fdatasync;
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 0); // the header was synced as the file was made
    yurnlog_write_block();
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 1); // the first block, at once
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 1); // nothing written since
    yurnlog_write_block();
    clock.advance(std::chrono::milliseconds(999));
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 1); // not again within the second
    clock.advance(std::chrono::milliseconds(1));
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 2); // the first call a second after the last sync
    clock.advance(std::chrono::seconds(5));
    yurnlog_sync_if_due();
    EXPECT_EQ(CountingSync::calls, 2); // nothing new to sync

    const uint32_t syncs = logblock_state.yurnlog_sync_count;
    yurnlog_close_file();
    EXPECT_EQ(logblock_state.yurnlog_sync_count, syncs + 1);
    EXPECT_EQ(yurnlogfd, -1);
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
TEST_F(LogBlock, SyncFailuresAreToldOnceARecording) {
    pt::StoppedClock clock;
    sys_calls.fdatasync = FailingSync::fail;
    sys_calls.fsync = FailingSync::fail;
    for (int recording = 0; recording < 2; ++recording) {
        SCOPED_TRACE(recording);
        FailingSync::calls = 0;
        set_identity("AB1234");
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        pt::OutputCapture captured(2), out(1);
        ASSERT_EQ(yurnlog_create_file(), 1);
        const std::string name = yurnlog_filename;
        for (int second = 0; second < 3; ++second) {
            yurnlog_write_block();
            yurnlog_sync_if_due();
            clock.advance(std::chrono::seconds(1));
        }
        yurnlog_close_file();
        const std::string err = captured.take();
        EXPECT_GE(FailingSync::calls, 5);
        EXPECT_EQ(err, "yurnlog " + name + ": fdatasync failed: " + std::strerror(EIO) +
                           "; the card may be failing (told once a recording)\n");
    }
}

} // namespace
