// Tests of the commands that read samples as channels, through the built
// binary: what a definition file may and may not say, how a sample's bytes
// become values, the CSV in channels, and info's summary with its gaps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "fixtures.h"

namespace yurnlog::testing {
namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A recording of samples at the given times, each sample the given bytes.
std::vector<uint8_t> log_of(const std::vector<int32_t>& times,
                            const std::vector<std::vector<uint8_t>>& samples,
                            const fixtures::HeaderFields& fields = {}) {
    fixtures::LogBuilder log(fields);
    fixtures::add_config_pages(log);
    for (std::size_t i = 0; i < times.size(); ++i)
        log.sample(times[i], samples[i % samples.size()]);
    log.finish();
    return log.bytes();
}

class Channels : public ::testing::Test {
  protected:
    RunResult run(const std::vector<std::string>& args) { return run_yurnlog(args); }
    std::string definition(const std::string& text, const std::string& name = "def.toml") {
        const std::string path = dir.file(name);
        write_text(path, text);
        return path;
    }

    TempDir dir;
    std::string good = dir.file("good.yurnlog");
    void SetUp() override { write_file(good, good_log()); }
};

TEST_F(Channels, BadDefinitionsAreRefusedNamingFileLineAndChannel) {
    struct Case {
        const char* what;
        std::string text;
        std::string message; // after "yurnlog info: DEF:"
    };
    const std::string head = "sample_size = 75\n";
    const std::vector<Case> cases = {
        {"field past the end", head + "[[channel]]\nname = \"rpm\"\noffset = 74\ntype = \"u16\"\n",
         "4: channel 'rpm': u16 at offset 74 runs past the end of the 75-byte sample"},
        {"unknown type", head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u64\"\n",
         "5: channel 'rpm': unknown type 'u64' (use u8, s8, u16, s16, u32, s32 or f32)"},
        {"duplicate name",
         head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\n\n"
                "[[channel]]\nname = \"rpm\"\noffset = 6\ntype = \"u8\"\n",
         "7: channel 'rpm': duplicate name (first at line 2)"},
        {"missing offset", head + "[[channel]]\nname = \"tps\"\ntype = \"u8\"\n",
         "2: channel 'tps': no offset: give the channel's first byte"},
        {"no name", head + "[[channel]]\noffset = 4\ntype = \"u8\"\n", "2: channel 1 has no name"},
        {"slash in a name", head + "[[channel]]\nname = \"km/h\"\noffset = 4\ntype = \"u8\"\n",
         "3: channel 'km/h': a name may not hold '/'"},
        {"bit field wider than its type",
         head + "[[channel]]\nname = \"gear\"\noffset = 4\ntype = \"u8\"\nbit = 6\nwidth = 3\n",
         "6: channel 'gear': bits 6 to 8 do not fit in a u8"},
        {"plot not a flag",
         head + "[[channel]]\nname = \"n\"\noffset = 4\ntype = \"u8\"\nplot = 1\n",
         "6: channel 'n': plot must be true or false"},
        {"table of an unknown channel",
         head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\n[[table]]\n"
                "title = \"t\"\nx = \"rpm\"\ny = \"map\"\nz = \"rpm\"\nx_edges = [0, 1]\n"
                "y_edges = [0, 1]\n",
         "9: table 't': no channel named 'map'"},
        {"table with falling edges",
         head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\n[[table]]\n"
                "title = \"t\"\nx = \"rpm\"\ny = \"rpm\"\nz = \"rpm\"\nx_edges = [0, 2, 1]\n"
                "y_edges = [0, 1]\n",
         "11: table 't': x_edges: the edges must rise from first to last"},
        {"table without edges",
         head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\n[[table]]\n"
                "title = \"t\"\nx = \"rpm\"\ny = \"rpm\"\nz = \"rpm\"\ny_edges = [0, 1]\n",
         "6: table 't': x_edges must be a list of the cells' edges"},
        {"bit field of a float",
         head + "[[channel]]\nname = \"f\"\noffset = 4\ntype = \"f32\"\nbit = 1\n",
         "6: channel 'f': a bit field needs an integer type, not f32"},
        {"wrong byte order",
         head +
             "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\nbyte_order = \"middle\"\n",
         "6: channel 'rpm': byte_order must be \"little\" or \"big\""},
        {"unknown key",
         head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\nscale = 2\n",
         "6: channel 'rpm': unknown key 'scale'"},
        {"no sample size", "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\n",
         "1: no sample_size: give the bytes in a stored sample"},
        {"group of an unknown channel",
         head + "[[channel]]\nname = \"rpm\"\noffset = 4\ntype = \"u16\"\n"
                "[[group]]\ntitle = \"Engine\"\nchannels = [\"rpm\", \"speed\"]\n",
         "8: group 'Engine': no channel named 'speed'"},
        {"not TOML", head + "[[channel]\n", "2:11: Error while parsing table header"},
    };
    for (const Case& c : cases) {
        const std::string def = definition(c.text);
        const auto r = run({"info", "--channels", def, good});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_TRUE(r.err.starts_with("yurnlog info: " + def + ":" + c.message))
            << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
    }
    const auto missing = run({"csv", "--channels", dir.file("none.toml"), good});
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(missing.err.starts_with("yurnlog csv: " + dir.file("none.toml") + ": "))
        << missing.err;
}

TEST_F(Channels, AllTheErrorsOfAFileAreShownAtOnce) {
    const std::string def = definition("sample_size = 8\n"
                                       "[[channel]]\nname = \"a\"\noffset = 7\ntype = \"s16\"\n"
                                       "[[channel]]\nname = \"b\"\ntype = \"u8\"\n");
    const auto r = run({"info", "--channels", def, good});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "yurnlog info: " + def +
                         ":4: channel 'a': s16 at offset 7 runs past the end of the 8-byte "
                         "sample\n" +
                         def + ":6: channel 'b': no offset: give the channel's first byte\n");
}

TEST_F(Channels, SampleBytesBecomeValuesByTypeOrderScaleAndBits) {
    // One sample; every channel reads its own bytes.
    std::vector<uint8_t> s(16, 0);
    s[0] = 0xFE;                                           // u8 254, s8 -2
    s[1] = 0x34, s[2] = 0x12;                              // u16 little 0x1234 = 4660
    s[3] = 0x12, s[4] = 0x34;                              // u16 big 4660
    s[5] = 0xFF, s[6] = 0x7F;                              // s16 little 32767
    s[7] = 0x00, s[8] = 0x80;                              // s16 little -32768
    s[9] = 0x00, s[10] = 0x00, s[11] = 0xC0, s[12] = 0x3F; // f32 little 1.5
    s[13] = 0b0101'1010;                                   // flags
    s[14] = 0xFF, s[15] = 0xFF;                            // s16 big -1
    const std::string def = definition(R"(# every type and order
sample_size = 16
[[channel]]
name = "u8"
offset = 0
type = "u8"
[[channel]]
name = "s8"
offset = 0
type = "s8"
[[channel]]
name = "u16le"
offset = 1
type = "u16"
[[channel]]
name = "u16be"
offset = 3
type = "u16"
byte_order = "big"
[[channel]]
name = "s16max"
offset = 5
type = "s16"
[[channel]]
name = "s16min"
offset = 7
type = "s16"
[[channel]]
name = "f"
offset = 9
type = "f32"
digits = 2
[[channel]]
name = "scaled"
offset = 3
type = "u16"
byte_order = "big"
multiplier = 0.1
add = -40
units = "kPa"
digits = 1
[[channel]]
name = "flag1"
offset = 13
type = "u8"
bit = 1
[[channel]]
name = "flag2"
offset = 13
type = "u8"
bit = 2
[[channel]]
name = "field"
offset = 13
type = "u8"
bit = 4
width = 3
[[channel]]
name = "s16be"
offset = 14
type = "s16"
byte_order = "big"
)");
    const std::string log = dir.file("one.yurnlog");
    write_file(log, log_of({0, 40}, {s}));
    const auto r = run({"csv", "--channels", def, log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "time (s),u8,s8,u16le,u16be,s16max,s16min,f,scaled (kPa),flag1,flag2,field,s16be\n"
              "0.000,254,-2,4660,4660,32767,-32768,1.50,426.0,1,0,5,-1\n"
              "0.040,254,-2,4660,4660,32767,-32768,1.50,426.0,1,0,5,-1\n");
}

TEST_F(Channels, CsvHasTheTimeFirstAndUtcOnRequest) {
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"b0\"\n"
                                       "offset = 0\ntype = \"u8\"\nunits = \"raw\"\n");
    const auto r = run({"csv", "--channels", def, "--absolute-time", good});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), GOOD_SAMPLES + 1);
    EXPECT_EQ(rows[0], "time (s),utc,b0 (raw)");
    // The fixture begins at 2014-02-03 04:05:06, samples 50 ms apart.
    EXPECT_EQ(rows[1], "0.000,2014-02-03 04:05:06.000," + std::to_string(sample_bytes(0)[0]));
    EXPECT_EQ(rows[20], "0.950,2014-02-03 04:05:06.950," + std::to_string(sample_bytes(19)[0]));
}

TEST_F(Channels, CsvOfSeveralRecordingsGoesToAFolder) {
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"b1\"\n"
                                       "offset = 1\ntype = \"u8\"\n");
    const std::string second = dir.file("second.yurnlog");
    write_file(second, good_log());
    const auto refused = run({"csv", "--channels", def, good, second});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.starts_with("yurnlog csv: several files need --out-dir DIR"))
        << refused.err;
    const auto r = run({"csv", "--channels", def, "--out-dir", dir.file("csv"), good, second});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"good.csv", "second.csv"}) {
        const auto rows = lines(read_file(dir.file("csv/") + name));
        ASSERT_EQ(rows.size(), GOOD_SAMPLES + 1) << name;
        EXPECT_EQ(rows[0], "time (s),b1");
    }
}

TEST_F(Channels, RecordingsOfOneNameFromTwoFoldersGetTwoCsvFiles) {
    // A board without clock or serial number names every recording alike.
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"b1\"\n"
                                       "offset = 1\ntype = \"u8\"\n");
    const std::string name = "NOSERIAL-1970.01.01-00.00.07";
    std::vector<std::string> logs;
    for (const char* week : {"week1", "week2", "week3"}) {
        ASSERT_EQ(::mkdir(dir.file(week).c_str(), 0755), 0);
        logs.push_back(dir.file(week) + "/" + name + ".yurnlog");
    }
    // Told apart by their number of samples; the third is named as the
    // second would be.
    write_file(logs[0], log_of({0, 50}, {sample_bytes(0)}));
    write_file(logs[1], log_of({0, 50, 100}, {sample_bytes(0)}));
    write_file(logs[2], log_of({0}, {sample_bytes(0)}));
    const std::string other = dir.file(name + "-2.yurnlog");
    write_file(other, log_of({0, 50, 100, 150}, {sample_bytes(0)}));
    const std::string out = dir.file("csv");
    const auto r = run(
        {"csv", "--channels", def, "--out-dir", out, logs[0], logs[1], other, logs[2], logs[0]});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "yurnlog csv: " + logs[1] + " has the name of " + logs[0] + ": writing " +
                         out + "/" + name + "-3.csv\n" + "yurnlog csv: " + logs[2] +
                         " has the name of " + logs[0] + ": writing " + out + "/" + name +
                         "-4.csv\n");
    for (const auto& [csv, rows] : std::vector<std::pair<std::string, std::size_t>>{
             {name, 2}, {name + "-2", 4}, {name + "-3", 3}, {name + "-4", 1}})
        EXPECT_EQ(lines(read_file(out + "/" + csv + ".csv")).size(), rows + 1) << csv;
}

TEST_F(Channels, NoHeadingOfACsvFileIsAFormula) {
    std::string text = "sample_size = 75\n";
    for (const char* name : {"=cmd|' -C calc'!A0", "+1", "-2", "@SUM(A1)", "a=b"})
        text += "[[channel]]\nname = \"" + std::string(name) + "\"\noffset = 1\ntype = \"u8\"\n";
    const auto r = run({"csv", "--channels", definition(text), good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out)[0], "time (s),'=cmd|' -C calc'!A0,'+1,'-2,'@SUM(A1),a=b");
}

TEST_F(Channels, TimestampsPastTwoToThe31MillisecondsCountOn) {
    // The logger's clock is 32 bits: 2^31 ms (24.8 days) after the start
    // the stored stamps turn negative. 50 ms apart, with one gap of 300 ms
    // across the wrap: the stamps are 2^31 - 200, -150, -100, -50, then
    // 2^31 + 250 (stored as -2^31 + 250) and on.
    const int64_t wrap = int64_t{1} << 31;
    std::vector<int32_t> times;
    for (int64_t t : {wrap - 200, wrap - 150, wrap - 100, wrap - 50, wrap + 250, wrap + 300,
                      wrap + 350, wrap + 400})
        times.push_back(static_cast<int32_t>(static_cast<uint32_t>(t)));
    fixtures::HeaderFields fields;
    fields.current_time = "2024-05-01 12:00:00";
    const std::string log = dir.file("long.yurnlog");
    write_file(log, log_of(times, {sample_bytes(0)}, fields));
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"b1\"\n"
                                       "offset = 1\ntype = \"u8\"\n");

    // Nothing on standard error: the sanitizers' findings would be there.
    const auto info = run({"info", log});
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
    const auto out = lines(info.out);
    ASSERT_EQ(out.size(), 6U) << info.out;
    EXPECT_EQ(out[3], "  duration:  0.600 s");
    EXPECT_EQ(out[4], "  samples:   8, 11.67 samples/s, usually 50 ms apart");
    EXPECT_EQ(out[5], "  gaps:      1, 0.300 s in all, longest 0.300 s; at 2147483.6 s (0.300 s)");

    const auto csv = run({"csv", "--channels", def, "--absolute-time", log});
    EXPECT_EQ(csv.status, 0);
    EXPECT_EQ(csv.err, "");
    const auto rows = lines(csv.out);
    ASSERT_EQ(rows.size(), 9U) << csv.out;
    const std::string b1 = std::to_string(sample_bytes(0)[1]);
    // 2^31 ms after 12:00:00 is 24 days, 20:31:23.648 later.
    EXPECT_EQ(rows[1], "2147483.448,2024-05-26 08:31:23.448," + b1);
    EXPECT_EQ(rows[5], "2147483.898,2024-05-26 08:31:23.898," + b1);
    EXPECT_EQ(rows[8], "2147484.048,2024-05-26 08:31:24.048," + b1);

    const auto report = run({"report", "--channels", def, "-o", dir.file("long.html"), log});
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.err, "");
}

TEST_F(Channels, HostileDefinitionsAreRefusedBeforeTheyAreParsed) {
    struct Case {
        const char* what;
        std::string text;
        std::string message; // after "yurnlog info: DEF"
    };
    std::string dotted = "a";
    for (int i = 0; i < 50'000; ++i) dotted += ".a";
    const std::string deep = "sample_size = 75\n\n# [[[[ in a comment, \"a.b.c\" in a string\n";
    std::string inline_tables = "1";
    for (int i = 0; i < 15; ++i) inline_tables = "{a = " + inline_tables + "}";
    const std::vector<Case> cases = {
        {"one table header of 50,000 dotted keys (100 KB)", "sample_size = 75\n[" + dotted + "]\n",
         ":2: tables and arrays nested more than 32 deep"},
        {"one dotted key of 50,000 parts", deep + dotted + " = 1\n",
         ":4: tables and arrays nested more than 32 deep"},
        {"arrays 10,000 deep", deep + "x = " + std::string(10'000, '[') + std::string(10'000, ']'),
         ":4: tables and arrays nested more than 32 deep"},
        {"inline tables under dotted keys",
         deep + "[a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p]\nq.r = " + inline_tables + "\n",
         ":5: tables and arrays nested more than 32 deep"},
        {"two megabytes", "sample_size = 75\n" + std::string(2 << 20, '#'),
         ": more than 1024 KiB; a channel definition is a few kilobytes"},
    };
    for (const Case& c : cases) {
        const std::string def = definition(c.text);
        const auto r = run({"info", "--channels", def, good});
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_TRUE(r.err.starts_with("yurnlog info: " + def + c.message))
            << c.what << ": " << r.err.substr(0, 300);
    }
    // What only looks deep is no nesting: brackets and dots in comments and
    // in strings of each kind.
    const std::string brackets(40, '['), dots = dotted.substr(0, 99);
    const std::string fine =
        definition(deep + "[[channel]] # " + brackets + "\nname = \"" + brackets + dots +
                   "\"\noffset = 1\ntype = \"u8\"\n" + "units = '''" + brackets + dots + "'''\n" +
                   "[[group]]\ntitle = \"\"\"" + brackets + dots + "\"\"\"\nchannels = ['" +
                   brackets + dots + "']\n");
    const auto r = run({"info", "--channels", fine, good});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Channels, ADefinitionOfAnotherSampleSizeIsReportedNotGuessed) {
    const std::string def = definition("sample_size = 80\n[[channel]]\nname = \"b0\"\n"
                                       "offset = 0\ntype = \"u8\"\n");
    const std::string why =
        good + ": samples of 75 bytes, but " + def + " describes samples of 80 bytes\n";
    for (const std::string command : {"csv", "info"}) {
        const auto r = run({command, "--channels", def, good});
        EXPECT_EQ(r.status, 2) << command;
        EXPECT_EQ(r.err, "yurnlog " + command + ": " + why) << command;
    }
    const auto r = run({"report", "--channels", def, "-o", dir.file("r.html"), good});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "yurnlog report: " + why);
}

TEST_F(Channels, InfoFindsTheGapsAndSumsUpTheChannels) {
    // 40 ms apart; after sample 50 the next comes 1040 ms later, after
    // sample 80 it comes 340 ms later, after sample 90 130 ms later (two
    // samples missing); a retry's 80 ms, twice the usual, is no gap.
    std::vector<int32_t> times;
    int32_t t = 0;
    for (int i = 1; i <= 100; ++i) {
        times.push_back(t);
        t += i == 50 ? 1040 : i == 80 ? 340 : i == 90 ? 130 : i == 20 ? 80 : 40;
    }
    std::vector<std::vector<uint8_t>> samples;
    for (uint8_t v : {10, 20, 30}) samples.push_back(std::vector<uint8_t>(75, v));
    fixtures::HeaderFields fields;
    fields.current_time = "1970-01-01 00:00:07";
    const std::string log = dir.file("gaps.yurnlog");
    write_file(log, log_of(times, samples, fields));
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"v\"\noffset = 3\n"
                                       "type = \"u8\"\nmultiplier = 0.5\nunits = \"V\"\n"
                                       "digits = 1\n");
    const auto r = run({"info", "--channels", def, log});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 8U) << r.out;
    EXPECT_EQ(out[0], log);
    EXPECT_EQ(out[1], "  ECU:       serial A1B2C3, version v3.4.11, signature 'ecu firmware "
                      "signature', compiled Jan  6 2014 10:00");
    EXPECT_EQ(out[2],
              "  start:     1970-01-01 00:00:07 UTC (the board's clock was plainly not set)");
    EXPECT_EQ(out[3], "  duration:  5.390 s");
    EXPECT_EQ(out[4], "  samples:   100, 18.37 samples/s, usually 40 ms apart");
    EXPECT_EQ(out[5], "  gaps:      3, 1.510 s in all, longest 1.040 s; at 2.000 s (1.040 s), "
                      "4.200 s (0.340 s), 4.900 s (0.130 s)");
    EXPECT_EQ(out[6], "  channel          min         mean          max");
    // Values 10, 20, 30 in turn, halved: 34 of 5, 33 each of 10 and 15.
    EXPECT_EQ(out[7], "  v (V)            5.0         9.95         15.0");

    const auto j = run({"info", "--json", "--channels", def, log});
    EXPECT_EQ(j.status, 0);
    const auto doc = nlohmann::json::parse(j.out);
    ASSERT_EQ(doc.size(), 1U) << j.out;
    const auto& info = doc[0];
    EXPECT_EQ(info["start_utc"], "1970-01-01 00:00:07");
    EXPECT_EQ(info["clock_unset"], true);
    EXPECT_EQ(info["samples"], 100);
    EXPECT_EQ(info["usual_interval_ms"], 40);
    EXPECT_EQ(info["gaps"], nlohmann::json::parse(R"({"count": 3, "total_s": 1.51,
        "longest_s": 1.04, "list": [{"at_s": 2, "length_s": 1.04}, {"at_s": 4.2,
        "length_s": 0.34}, {"at_s": 4.9, "length_s": 0.13}]})"))
        << j.out;
    EXPECT_EQ(info["channels"], nlohmann::json::parse(R"([{"name": "v", "units": "V",
        "min": 5, "mean": 9.95, "max": 15}])"))
        << j.out;
}

TEST_F(Channels, InfoOfASteadyRecordingHasNoGapsAndASetClock) {
    const auto r = run({"info", good});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 6U) << r.out;
    EXPECT_EQ(out[2], "  start:     2014-02-03 04:05:06 UTC");
    EXPECT_EQ(out[4], "  samples:   20, 20.00 samples/s, usually 50 ms apart");
    EXPECT_EQ(out[5], "  gaps:      0");
}

TEST_F(Channels, UsageErrorsOfTheNewOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"csv", "--out-dir", "d", "x"}, "yurnlog csv: --out-dir needs --channels\n"},
        {{"csv", "--absolute-time", "x"}, "yurnlog csv: --absolute-time needs --channels\n"},
        {{"report", "-o", "r.html", "x"}, "yurnlog report: --channels DEF is required\n"},
        {{"report", "--channels", "d.toml", "x"}, "yurnlog report: -o OUT.html is required\n"},
        {{"info", "--channels"}, "yurnlog info: option '--channels' needs a file name\n"},
        {{"info"}, "yurnlog info: no file given\n"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
}

TEST_F(Channels, TheReportIsOnePageThatNeedsNothingBesideIt) {
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"b0\"\n"
                                       "offset = 0\ntype = \"u8\"\n");
    const std::string page = dir.file("report.html");
    const auto r = run({"report", "--channels", def, "-o", page, good});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string html = read_file(page);
    EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(html.find("Dygraph"), std::string::npos) << "the library is inlined";
    EXPECT_NE(html.find("synchronize"), std::string::npos) << "and its synchronizer";
    for (const char* outside : {"<script src", "<link", "sourceMappingURL", "<img", "@import"})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_NE(html.find("\"full\":{\"n\":20,"), std::string::npos) << "every sample";
}

TEST_F(Channels, TheReportSaysWhenItsLibraryIsMissing) {
    const std::string def = definition("sample_size = 75\n[[channel]]\nname = \"b0\"\n"
                                       "offset = 0\ntype = \"u8\"\n");
    const std::string nowhere = dir.file("no-dygraphs");
    ::setenv("YURNLOG_DYGRAPHS", nowhere.c_str(), 1);
    const auto r = run({"report", "--channels", def, "-o", dir.file("report.html"), good});
    ::unsetenv("YURNLOG_DYGRAPHS");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "yurnlog report: the charting library is missing: cannot read " + nowhere +
                         "/dygraph.min.js: No such file or directory (install Debian's "
                         "libjs-dygraphs, or set YURNLOG_DYGRAPHS to the folder that holds "
                         "dygraph.min.js)\n");
}

TEST_F(Channels, HelpOfTheNewCommands) {
    for (const std::string command : {"info", "report", "table"}) {
        const auto r = run({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with("Usage: yurnlog " + command + " ")) << r.out;
        EXPECT_NE(r.out.find("Exit status"), std::string::npos);
    }
    const auto main_help = run({"--help"});
    for (const char* command :
         {"  info [", "  report --channels", "  csv --channels", "  table --channels"})
        EXPECT_NE(main_help.out.find(command), std::string::npos) << command;
}

} // namespace
} // namespace yurnlog::testing
