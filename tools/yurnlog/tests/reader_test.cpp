// Tests of the reader library: a good log read back whole, then the same
// log with one defect each, as a table, checking what is reported, where,
// and how much of the file is still read past the damage.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tuple>
#include <unistd.h>

#include "fixtures.h"
#include "frames.h"
#include "line/ringbuf.h"
#include "record_check.h"

namespace yurnlog::testing {
namespace {

using pt::crc16_modbus;

// Every check path this processor has; the others are named once, as not
// run here.
std::vector<CheckPath> paths_here() {
    std::vector<CheckPath> paths;
    for (const CheckPath path : {CheckPath::tables, CheckPath::fold}) {
        if (check_path_available(path))
            paths.push_back(path);
        else
            std::printf("this processor has no carry-less multiply: the %s path not run\n",
                        check_path_name(path));
    }
    return paths;
}

// Runs `test` once a path, each time with every check by that path, and
// leaves the path as it found it.
template <class Test>
void on_every_path(Test test) {
    const CheckPath before = check_path();
    for (const CheckPath path : paths_here()) {
        ASSERT_TRUE(use_check_path(path));
        SCOPED_TRACE(std::string("the ") + check_path_name(path) + " path");
        test();
    }
    (void)use_check_path(before);
}

// Each path, on random bodies of every length up to well past the longest
// record (a length byte of 255 and three more), at every alignment of the
// first byte: the fold has a head, a run of 16-byte lanes and a tail, and
// each must meet the definition exactly.
TEST(RecordCheck, EveryPathGivesTheDefinitionsValueAtEveryLengthAndAlignment) {
    on_every_path([] {
        std::mt19937 rng(22);
        std::vector<uint8_t> bytes(640 + 16);
        for (std::size_t n = 0; n <= 640; ++n) {
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            for (std::size_t at = 0; at < 16; ++at) {
                const std::span body(bytes.data() + at, n);
                ASSERT_EQ(record_check(body), crc16_modbus(body))
                    << n << " bytes at alignment " << at;
            }
        }
        const std::string nine = "123456789";
        EXPECT_EQ(record_check(std::span(reinterpret_cast<const uint8_t*>(nine.data()), 9)),
                  0x4B37);
        // All ones and all zeros: the lanes' carries and the register's
        // start meet at their extremes.
        for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
            std::fill(bytes.begin(), bytes.end(), fill);
            for (std::size_t n = 0; n <= 640; ++n)
                ASSERT_EQ(record_check(std::span(bytes.data(), n)),
                          crc16_modbus(std::span(bytes.data(), n)))
                    << n << " bytes of 0x" << std::hex << int{fill};
        }
    });
}

// The checks of many records at once, as a run of blocks laid out alike
// gives them: at every body length a record can have, records back to back
// in each of several blocks, about a third of them with a wrong check; the
// records named wrong must be exactly those. Once with random bodies, once
// with the first three bytes of every body the same (as a layout's zero,
// kind and length are). Each length twice, with other bytes.
TEST(RecordCheck, ManyAtOnceNameExactlyTheWrongOnes) {
    on_every_path([] {
        std::mt19937 rng(2201);
        for (const std::size_t same_head : {0U, 3U})
            for (std::size_t twice = 0; twice < 2 * 258; ++twice) {
                const std::size_t body = 1 + twice / 2;
                const std::size_t per_block = std::clamp<std::size_t>(511 / (body + 3), 1, 5);
                const std::size_t blocks = std::min<std::size_t>(8, MAX_CHECKED / per_block);
                std::vector<uint8_t> bytes(blocks * BLOCK_SIZE);
                for (auto& b : bytes) b = static_cast<uint8_t>(rng());
                std::array<uint16_t, 5> at{};
                for (std::size_t i = 0; i < per_block; ++i)
                    at[i] = static_cast<uint16_t>(i * (body + 3));
                const std::size_t head = std::min(same_head, body);
                uint64_t expected = 0;
                for (std::size_t k = 0; k < blocks; ++k)
                    for (std::size_t i = 0; i < per_block; ++i) {
                        uint8_t* record = bytes.data() + k * BLOCK_SIZE + at[i];
                        std::copy_n(bytes.begin() + 1, head, record + 1);
                        uint16_t check = crc16_modbus(std::span(record + 1, body));
                        if (rng() % 3 == 0) {
                            check ^= static_cast<uint16_t>(1U << (rng() % 16));
                            expected |= uint64_t{1} << (k * per_block + i);
                        }
                        record[1 + body] = static_cast<uint8_t>(check & 0xFF);
                        record[2 + body] = static_cast<uint8_t>(check >> 8);
                    }
                const RecordsAt records{.first_block = bytes.data(),
                                        .at = at.data(),
                                        .per_block = per_block,
                                        .blocks = blocks};
                ASSERT_EQ(wrong_checks(records, body), expected)
                    << body << " bytes, the first " << head << " the same";
            }
    });
}

struct ReadBack {
    Summary summary;
    Keeper kept;
};

ReadBack read_back(const std::vector<uint8_t>& bytes) {
    const TempDir dir;
    const std::string path = dir.file("x.yurnlog");
    write_file(path, bytes);
    ReadBack r;
    r.summary = read_log(path, r.kept);
    return r;
}

TEST(Reader, GoodLogIsSoundAndGivesBackEverySample) {
    const auto r = read_back(good_log());
    const Summary& s = r.summary;
    EXPECT_TRUE(s.sound());
    EXPECT_EQ(r.kept.defects, std::vector<std::string>{});
    EXPECT_EQ(r.kept.warnings, std::vector<std::string>{});
    EXPECT_EQ(s.blocks, GOOD_BLOCKS);
    EXPECT_EQ(s.file_size, GOOD_BLOCKS * BLOCK_SIZE);
    const std::array<uint64_t, RECORD_TYPES> by_type{14, 1, GOOD_SAMPLES, GOOD_SAMPLES, 0};
    EXPECT_EQ(s.records, by_type);
    EXPECT_EQ(s.samples, GOOD_SAMPLES);
    EXPECT_EQ(s.samples_lost, 0U);
    EXPECT_EQ(s.sample_min, SAMPLE_SIZE);
    EXPECT_EQ(s.sample_max, SAMPLE_SIZE);
    EXPECT_EQ(s.first_ms, 0);
    EXPECT_EQ(s.last_ms, 950);
    EXPECT_EQ(r.kept.samples, good_samples());
}

TEST(Reader, HeaderFieldsAreTheValuesOfTheirLines) {
    struct HeaderKeeper : Visitor {
        void on_header(const Header& h) override { header = h; }
        Header header;
    } keeper;
    fixtures::HeaderFields fields;
    fields.serial_number = "";
    fields.compile_options = 0x3F;
    const TempDir dir;
    write_file(dir.file("h.yurnlog"), good_log(fields));
    EXPECT_TRUE(read_log(dir.file("h.yurnlog"), keeper).sound());
    const Header& h = keeper.header;
    EXPECT_EQ(h[HeaderLine::current_time], "2014-02-03 04:05:06");
    EXPECT_EQ(h[HeaderLine::serial_number], "");
    EXPECT_EQ(h[HeaderLine::compile_options], "0000003F");
    EXPECT_EQ(h[HeaderLine::creator], "Dravinor 1.5.24 (2014-01-06)");
}

// The header text of the good log with one line taken out, zero-filled
// back to a whole block.
void remove_header_line(std::vector<uint8_t>& b, const std::string& prefix) {
    const std::string text(b.begin(), b.begin() + BLOCK_SIZE);
    const std::size_t start = text.find("\n" + prefix) + 1;
    const std::size_t end = text.find('\n', start) + 1;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(start),
            b.begin() + static_cast<std::ptrdiff_t>(end));
    b.insert(b.begin() + BLOCK_SIZE - 1 - static_cast<std::ptrdiff_t>(end - start), end - start, 0);
}

std::vector<uint8_t> log_with(const std::function<void(fixtures::LogBuilder&)>& records) {
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    records(log);
    log.finish();
    return log.bytes();
}

struct DefectCase {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    uint64_t defects;
    uint64_t warnings;
    std::string first; // the first finding begins with this, after "x.yurnlog: "
    std::size_t samples;
    uint64_t lost = 0;
    bool not_a_log = false;
    uint64_t cut = 0; // blocks not read past a damaged record
};

std::function<std::vector<uint8_t>()> damaged(std::function<void(std::vector<uint8_t>&)> f) {
    return [f] {
        auto b = good_log();
        f(b);
        return b;
    };
}

const std::vector<uint8_t> sample_75 = sample_bytes(0);
const std::vector<uint8_t> realtime_75 = [] {
    std::vector<uint8_t> d(REALTIME_PREFIX.size() + sample_75.size());
    std::copy(sample_75.begin(), sample_75.end(),
              std::copy(REALTIME_PREFIX.begin(), REALTIME_PREFIX.end(), d.begin()));
    return d;
}();

const std::vector<DefectCase> defect_cases = {
    // A last block torn by a power cut, all before it sound, is what the
    // logger wrote up to the cut.
    {"LastBlockCutShortAsByAPowerCut", damaged([](auto& b) { b.resize(b.size() - 100); }), 0, 1,
     "warning: ends in a block cut short, as after a power cut: 19 samples in whole blocks",
     GOOD_SAMPLES},
    {"LastBlockCutShortInsideARecord", damaged([](auto& b) { b.resize(at(7, 50)); }), 0, 1,
     "warning: ends in a block cut short, as after a power cut: 19 samples in whole blocks",
     GOOD_SAMPLES - 1},
    {"LastBlockCutShortAfterDamage", damaged([](auto& b) {
         b[at(5, 511)] = 0x00;
         b.resize(b.size() - 100);
     }),
     2, 0, "block 5 (offset 2560): byte 511 (offset 3071) is 0x00, expected 0x0A", GOOD_SAMPLES},
    {"LastBlockCutShortWithDamageInIt", damaged([](auto& b) {
         b[at(7, 10 + 7)] ^= 0x01;
         b.resize(b.size() - 100);
     }),
     2, 0, "block 7 (offset 3584): record at offset 3594: check 0x", GOOD_SAMPLES - 1, 1, false, 1},
    {"TruncatedHeader", damaged([](auto& b) { b.resize(100); }), 1, 0,
     "block 0 (offset 0): truncated: the file ends 100 bytes into this block", 0},
    {"NotALog",
     [] {
         const std::string text(2000, 'x');
         return std::vector<uint8_t>(text.begin(), text.end());
     },
     1, 0,
     "block 0 (offset 0): not a yurnlog file: expected the header line \"# Yurn Log Header, 512 "
     "byte\", found \"xxx",
     0, 0, true},
    {"ZeroLength", [] { return std::vector<uint8_t>{}; }, 1, 0,
     "empty file (0 bytes): not a yurnlog file", 0, 0, true},
    {"HeaderMissingALine", damaged([](auto& b) { remove_header_line(b, "SerialNumber="); }), 1, 0,
     "block 0 (offset 0): header line 7 (SerialNumber) is missing", GOOD_SAMPLES},
    {"HeaderMissingItsLastLines", damaged([](auto& b) {
         remove_header_line(b, "CompileOptions=");
         remove_header_line(b, "Signature=");
     }),
     2, 0, "block 0 (offset 0): header line 9 (Signature) is missing", GOOD_SAMPLES},
    {"HeaderLineWithAWrongValue", damaged([](auto& b) {
         const std::string_view text(reinterpret_cast<const char*>(b.data()), BLOCK_SIZE);
         b[text.find("LogVersion=2") + 11] = '3';
     }),
     1, 0,
     "block 0 (offset 0): header line 3 (LogVersion): expected \"LogVersion=2\", found "
     "\"LogVersion=3\"",
     GOOD_SAMPLES},
    {"HeaderWithAControlCharacter",
     [] {
         fixtures::HeaderFields f;
         f.serial_number = "A\x01"
                           "B";
         return good_log(f);
     },
     1, 0, "block 0 (offset 0): header line 7 (SerialNumber): control character 0x01 at offset",
     GOOD_SAMPLES},
    {"HeaderTextAfterTheLines", damaged([](auto& b) { b[400] = 'q'; }), 1, 0,
     "block 0 (offset 0): header: byte 0x71 at offset 400 after the header text, expected zero "
     "fill",
     GOOD_SAMPLES},
    {"RecordLengthPastTheBlock", damaged([](auto& b) { b[at(5, 4 * PAIR_SIZE + 10 + 3)] = 0xFF; }),
     1, 0,
     "block 5 (offset 2560): record at offset 2946 (kind 0x07): length 255 runs past the block",
     GOOD_SAMPLES - 1, 1, false, 1},
    {"WrongCheck", damaged([](auto& b) { b[at(4, 10 + 7)] ^= 0x01; }), 1, 0,
     "block 4 (offset 2048): record at offset 2058: check 0x", GOOD_SAMPLES - 5, 1, false, 1},
    {"GarbageAfterTheRecords", damaged([](auto& b) { b[at(7, 300)] = 0x55; }), 1, 0,
     "block 7 (offset 3584): garbage after the records: byte 0x55 at offset 3884 in the zero "
     "fill that begins at offset 3678",
     GOOD_SAMPLES},
    {"NoRecordStart", damaged([](auto& b) { b[at(7, PAIR_SIZE)] = 0x33; }), 1, 0,
     "block 7 (offset 3584): record at offset 3678: found 0x33 where a record start (0x0A) or "
     "the zero fill was expected",
     GOOD_SAMPLES, 0, false, 1},
    {"BadByte511", damaged([](auto& b) { b[at(5, 511)] = 0x00; }), 1, 0,
     "block 5 (offset 2560): byte 511 (offset 3071) is 0x00, expected 0x0A", GOOD_SAMPLES},
    {"RealtimeWithoutTimestamp",
     [] { return log_with([](auto& log) { log.record(KIND_REALTIME, realtime_75); }); }, 1, 0,
     "block 3 (offset 1536): record at offset 1607: realtime sample without its timestamp record",
     0, 1},
    {"RealtimeWithoutItsPrefix",
     [] { return log_with([](auto& log) { log.record(KIND_REALTIME, sample_75); }); }, 1, 0,
     "block 3 (offset 1536): record at offset 1607: realtime record with length 75, expected 00 "
     "00 01 and the sample bytes",
     0, 1},
    {"TimestampOfWrongLength",
     [] {
         return log_with([](auto& log) { log.record(KIND_TIMESTAMP, std::vector<uint8_t>(3)); });
     },
     1, 0,
     "block 3 (offset 1536): record at offset 1607: timestamp record with length 3, "
     "expected 4",
     0},
    {"EepromPageOfWrongLength",
     [] {
         fixtures::LogBuilder log;
         log.page(KIND_CONFIG, EEPROM_INDEX, std::vector<uint8_t>(60));
         log.finish();
         return log.bytes();
     },
     1, 0,
     "block 1 (offset 512): record at offset 512: EEPROM page record with length 61, "
     "expected 0x41",
     0},
    {"UnknownKindIsOnlyAWarning",
     [] {
         return log_with([](auto& log) {
             log.record(0x42, std::vector<uint8_t>{1, 2, 3});
             log.sample(0, sample_75);
         });
     },
     0, 1,
     "warning: block 3 (offset 1536): record at offset 1607: unknown record kind 0x42 "
     "(length 3)",
     1},
    // Samples 50 ms apart, then two recordings spliced into one: the clock
    // goes back 13 s from 25,000 ms.
    {"TimeGoesBack",
     [] {
         return log_with([](auto& log) {
             for (const int32_t t : {24'900, 24'950, 25'000, 12'000, 12'050})
                 log.sample(t, sample_75);
         });
     },
     0, 1,
     "warning: block 3 (offset 1536): record at offset 1899: time goes back 13000 ms, from "
     "25000 to 12000 ms",
     5},
    // The clock's 32 bits wrap past 2^31 ms: a step forward, not back.
    {"TimeWrapsForward",
     [] {
         return log_with([](auto& log) {
             for (const int64_t t : {int64_t{0x7FFFFFCE}, int64_t{0x7FFFFFFF}, int64_t{0x80000030}})
                 log.sample(static_cast<int32_t>(static_cast<uint32_t>(t)), sample_75);
             log.record(0x42, std::vector<uint8_t>{1});
         });
     },
     0, 1, "warning: block 3 (offset 1536): record at offset 1889: unknown record kind 0x42", 3},
    {"EmptyDataBlockIsOnlyAWarning", damaged([](auto& b) {
         b.insert(b.end(), BLOCK_SIZE - 1, 0);
         b.push_back(BLOCK_END);
     }),
     0, 1, "warning: block 8 (offset 4096): data block holds no records", GOOD_SAMPLES},
};

void PrintTo(const DefectCase& c, std::ostream* os) {
    *os << c.name;
}

class DefectTable : public ::testing::TestWithParam<DefectCase> {};

TEST_P(DefectTable, IsReportedWhereItIsAndTheRestIsStillRead) {
    const DefectCase& c = GetParam();
    const auto r = read_back(c.make());
    const Summary& s = r.summary;
    EXPECT_TRUE(s.readable());
    EXPECT_EQ(s.defects, c.defects);
    EXPECT_EQ(s.warnings, c.warnings);
    EXPECT_EQ(s.not_a_log, c.not_a_log);
    EXPECT_EQ(r.kept.defects.size(), c.defects);
    const auto& findings = c.defects > 0 ? r.kept.defects : r.kept.warnings;
    ASSERT_FALSE(findings.empty());
    EXPECT_EQ(findings[0].substr(0, c.first.size() + 11), "x.yurnlog: " + c.first);
    EXPECT_EQ(s.samples, c.samples);
    EXPECT_EQ(r.kept.samples.size(), c.samples);
    EXPECT_EQ(s.samples_lost, c.lost);
    EXPECT_EQ(s.blocks_cut, c.cut);
}

INSTANTIATE_TEST_SUITE_P(OneDefectEach, DefectTable, ::testing::ValuesIn(defect_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same findings, word for word, and the same samples, whichever path
// checks the records.
TEST(Reader, EveryDefectIsFoundAlikeOnEveryPath) {
    const CheckPath before = check_path();
    for (const DefectCase& c : defect_cases) {
        const std::vector<uint8_t> bytes = c.make();
        ASSERT_TRUE(use_check_path(CheckPath::tables));
        const auto reference = read_back(bytes);
        for (const CheckPath path : paths_here()) {
            ASSERT_TRUE(use_check_path(path));
            const auto r = read_back(bytes);
            EXPECT_EQ(r.kept.defects, reference.kept.defects)
                << c.name << ", " << check_path_name(path);
            EXPECT_EQ(r.kept.warnings, reference.kept.warnings)
                << c.name << ", " << check_path_name(path);
            EXPECT_EQ(r.kept.samples, reference.kept.samples)
                << c.name << ", " << check_path_name(path);
        }
    }
    (void)use_check_path(before);
}

TEST(Reader, WrongCheckNamesTheStoredAndTheComputedCheck) {
    auto b = good_log();
    const std::size_t start = at(4, 10);
    const std::size_t body = SAMPLE_SIZE + 6;
    const uint16_t stored = crc16_modbus(std::span(b.data() + start + 1, body));
    b[start + 7] ^= 0x01;
    const uint16_t computed = crc16_modbus(std::span(b.data() + start + 1, body));
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "x.yurnlog: block 4 (offset 2048): record at offset 2058: check 0x%04X, "
                  "expected 0x%04X",
                  stored, computed);
    EXPECT_EQ(read_back(b).kept.defects, std::vector<std::string>{expected});
}

TEST(Reader, SamplesAfterADamagedBlockAreTheRightOnes) {
    auto b = good_log();
    b[at(4, 10 + 7)] ^= 0x01; // block 4 holds samples 4 to 8
    auto expected = good_samples();
    expected.erase(expected.begin() + 4, expected.begin() + 9);
    EXPECT_EQ(read_back(b).kept.samples, expected);
}

auto fields(const Summary& s) {
    return std::tuple(s.io_error, s.not_a_log, s.file_size, s.blocks, s.records, s.samples,
                      s.samples_lost, s.blocks_cut, s.sample_min, s.sample_max, s.first_ms,
                      s.last_ms, s.defects, s.warnings);
}

TEST(Reader, AWalkOnSeveralThreadsFindsWhatOneThreadFinds) {
    struct FindingsOnly : Keeper {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
    };
    auto b = good_log();
    b[at(2, 511)] = 0x00;
    b[at(4, 10 + 7)] ^= 0x01;
    b[at(7, 300)] = 0x55;
    b.insert(b.end(), 100, 0x0A); // a block cut short
    const std::string not_a_log(3 * BLOCK_SIZE, 'x');
    for (const auto& bytes : {b, std::vector<uint8_t>(not_a_log.begin(), not_a_log.end())}) {
        const TempDir dir;
        write_file(dir.file("x.yurnlog"), bytes);
        FindingsOnly one;
        const Summary serial = read_log(dir.file("x.yurnlog"), one, 1);
        ASSERT_FALSE(one.defects.empty());
        for (const unsigned threads : {2U, 3U, 7U, 20U}) {
            FindingsOnly many;
            const Summary parallel = read_log(dir.file("x.yurnlog"), many, threads);
            EXPECT_EQ(fields(parallel), fields(serial)) << threads;
            EXPECT_EQ(many.defects, one.defects) << threads;
        }
    }
}

// Time that goes back is found wherever it does: inside a block, between
// blocks taken whole for being laid out like the one before, and between
// the parts of a walk on several threads. Here it goes back 1 ms at the
// first sample of every block from block 4 on.
TEST(Reader, TimeGoingBackIsFoundOnEveryWayOfTheWalk) {
    struct FindingsOnly : Keeper {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
    };
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    int32_t t = 0;
    for (std::size_t i = 0; i < 4 + 5 * 40; ++i) {
        t += i >= 4 && (i - 4) % 5 == 0 ? -1 : 50;
        log.sample(t, sample_75);
    }
    log.finish();
    const TempDir dir;
    write_file(dir.file("x.yurnlog"), log.bytes());
    Keeper full;
    const Summary one = read_log(dir.file("x.yurnlog"), full, 1);
    ASSERT_EQ(full.warnings.size(), 40U);
    EXPECT_EQ(full.warnings[1],
              "x.yurnlog: warning: block 5 (offset 2560): record at offset 2570: time goes back "
              "1 ms, from 399 to 398 ms");
    for (const unsigned threads : {1U, 2U, 3U, 7U}) {
        FindingsOnly kept;
        EXPECT_EQ(fields(read_log(dir.file("x.yurnlog"), kept, threads)), fields(one)) << threads;
        EXPECT_EQ(kept.warnings, full.warnings) << threads;
    }
}

// Most blocks of a log are taken whole when they are laid out like the
// sound block before them, for a visitor that wants no records one by one.
// Blocks 4 to 6 of the good log are alike; any byte of block 5 or 6 changed
// (the framing, a check, the data, the zero fill, byte 511) must give what the
// walk record by record gives: the same findings, summary and samples.
TEST(Reader, ABlockLaidOutLikeTheOneBeforeIsReadAsTheFullWalkReadsIt) {
    struct SamplesOnly : Keeper {
        [[nodiscard]] bool wants_records() const override { return false; }
    };
    struct FindingsOnly : Keeper {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
    };
    const auto good = good_log();
    std::size_t changed = 0;
    for (const std::size_t block : {5U, 6U})
        for (std::size_t pos = 0; pos < BLOCK_SIZE; ++pos)
            for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
                auto b = good;
                b[at(block, pos)] ^= flip;
                Keeper full;
                const Summary one = read_log_bytes(b, full);
                SamplesOnly samples;
                FindingsOnly findings;
                const Summary with_samples = read_log_bytes(b, samples);
                const Summary counted = read_log_bytes(b, findings);
                const std::string where =
                    "block " + std::to_string(block) + " byte " + std::to_string(pos);
                ASSERT_EQ(fields(with_samples), fields(one)) << where;
                ASSERT_EQ(fields(counted), fields(one)) << where;
                ASSERT_EQ(samples.defects, full.defects) << where;
                ASSERT_EQ(samples.warnings, full.warnings) << where;
                ASSERT_EQ(findings.defects, full.defects) << where;
                ASSERT_EQ(samples.samples, full.samples) << where;
                if (!one.sound()) ++changed;
            }
    // Nearly every change is found (a change in the data is one in its check).
    EXPECT_GT(changed, 2 * 3 * BLOCK_SIZE * 9 / 10);
}

// A file of many megabytes is walked where it is mapped, a window at a
// time: damage on either side of each 8 MiB boundary, and in its last block,
// is found as in the same bytes in memory, on one thread and on several.
TEST(Reader, ALargeFileIsReadAsTheSameBytesInMemory) {
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    const auto sample = sample_bytes(3);
    static constexpr std::size_t size = 20U << 20;
    for (int32_t ms = 0; log.bytes().size() < size; ms += 50) log.sample(ms, sample);
    log.finish();
    auto b = log.bytes();
    static constexpr std::size_t window_blocks = (8U << 20) / BLOCK_SIZE;
    for (const std::size_t block : {window_blocks - 1, window_blocks, 2 * window_blocks - 1,
                                    2 * window_blocks, b.size() / BLOCK_SIZE - 1})
        b[at(block, 10 + 7)] ^= 0x01; // the check of its first realtime record
    const TempDir dir;
    write_file(dir.file("x.yurnlog"), b);
    struct FindingsOnly : Keeper {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
    };
    FindingsOnly in_memory;
    const Summary expected = read_log_bytes(b, in_memory);
    EXPECT_EQ(expected.defects, 5U);
    for (const unsigned threads : {1U, 3U}) {
        FindingsOnly kept;
        EXPECT_EQ(fields(read_log(dir.file("x.yurnlog"), kept, threads)), fields(expected))
            << threads;
        EXPECT_EQ(kept.defects, in_memory.defects) << threads;
    }
}

// Another program truncating a file while it is read: the reader says so
// and ends as for a file it cannot read, instead of dying of SIGBUS.
TEST(ReaderDeathTest, AFileCutShorterWhileItIsReadIsToldByName) {
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    const auto sample = sample_bytes(3);
    for (int32_t ms = 0; log.bytes().size() < (1U << 20); ms += 50) log.sample(ms, sample);
    log.finish();
    const TempDir dir;
    const std::string path = dir.file("cut.yurnlog");
    write_file(path, log.bytes());
    struct Truncator : Visitor {
        std::string path;
        void on_sample(const Sample& /*sample*/) override {
            if (::truncate(path.c_str(), 0) != 0) std::abort();
        }
    };
    EXPECT_EXIT(
        {
            Truncator cut;
            cut.path = path;
            (void)read_log(path, cut, 1);
            std::exit(0);
        },
        ::testing::ExitedWithCode(2),
        "yurnlog: .*cut\\.yurnlog: the file was cut shorter while it was read");
}

TEST(Reader, AFileThatCannotBeReadIsAnErrorNotADefect) {
    const TempDir dir;
    Keeper kept;
    const Summary missing = read_log(dir.file("missing.yurnlog"), kept);
    EXPECT_EQ(missing.io_error, "cannot open: No such file or directory");
    const Summary folder = read_log(dir.file(""), kept);
    EXPECT_EQ(folder.io_error, "cannot read: is a directory");
    EXPECT_FALSE(folder.sound());
    EXPECT_TRUE(kept.defects.empty());
}

} // namespace
} // namespace yurnlog::testing
