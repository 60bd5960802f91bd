// Tests of the tuner's table and of what the report shows of channels,
// through the built binary: `table`'s cells, means, counts and edges (from
// the command line, the definition or the values), its refusals, and the
// report's page: its columns as the page's script decodes them, no folders
// of the machine that made it, no plot for a channel marked plot = false.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace yurnlog::testing {
namespace {

// Samples of three bytes: x, y in tenths, z.
constexpr const char* xyz_definition = R"(sample_size = 3
[[channel]]
name = "x"
offset = 0
type = "u8"
[[channel]]
name = "y"
offset = 1
type = "u8"
multiplier = 0.1
digits = 1
[[channel]]
name = "z"
offset = 2
type = "u8"
)";

class Table : public ::testing::Test {
  protected:
    std::string definition(const std::string& text) {
        const std::string path = dir.file("def.toml");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    // A recording of these samples, 40 ms apart.
    std::string recording(const std::string& name, const std::vector<std::vector<uint8_t>>& s) {
        fixtures::LogBuilder log;
        fixtures::add_config_pages(log);
        for (std::size_t i = 0; i < s.size(); ++i) log.sample(static_cast<int32_t>(i * 40), s[i]);
        log.finish();
        const std::string path = dir.file(name);
        write_file(path, log.bytes());
        return path;
    }

    TempDir dir;
    // (x, y, z): two in the first cell, two in the last (on its edges), one
    // outside. y = 20.3 is kept as the float 20.2999992: it still falls in
    // the cell that begins at 20.3.
    std::vector<std::vector<uint8_t>> samples = {
        {5, 3, 10}, {5, 3, 21}, {10, 203, 7}, {20, 250, 8}, {25, 3, 1}};
};

TEST_F(Table, MeansAndCountsFallInTheirCells) {
    const std::string def = definition(xyz_definition);
    const std::string log = recording("a.yurnlog", samples);
    const std::string expected = "y \\ x: mean z,0..10,0..10 n,10..20,10..20 n\n"
                                 "0..20.3,15.5,2,,0\n"
                                 "20.3..30,,0,7.5,2\n";
    const std::string outside =
        "yurnlog table: 1 of 5 samples fall in no cell (x 0..20, y 0..30, or no z) and are left "
        "out\n";
    // The same edges written both ways on the command line, and in the
    // definition.
    const std::string with_table = std::string(xyz_definition) +
                                   "[[table]]\ntitle = \"z over x by y\"\nx = \"x\"\ny = \"y\"\n"
                                   "z = \"z\"\nx_edges = [0, 10, 20]\ny_edges = [0, 20.3, 30]\n";
    const struct {
        const char* what;
        std::string def;
        std::vector<std::string> edges;
    } cases[] = {
        {"list", def, {"--x-edges", "0,10,20", "--y-edges", "0,20.3,30"}},
        {"from:to:step", def, {"--x-edges=0:20:10", "--y-edges", "0,20.3,30"}},
        {"definition", definition(with_table), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"table", "--channels", c.def, "--x", "x",
                                         "--y",   "y",          "--z", "z"};
        args.insert(args.end(), c.edges.begin(), c.edges.end());
        args.push_back(log);
        const auto r = run_yurnlog(args);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, expected) << c.what;
        EXPECT_EQ(r.err, outside) << c.what;
    }
}

TEST_F(Table, SeveralRecordingsAddUpAndEdgesFollowTheValuesWhenNoneAreGiven) {
    const std::string def = definition(xyz_definition);
    // x from 0 to 95: ten cells of 10; y all 1.0: one cell of 1 from 1.
    std::vector<std::vector<uint8_t>> first, second;
    for (uint8_t x = 0; x < 50; x += 5) first.push_back({x, 10, x});
    for (uint8_t x = 50; x < 100; x += 5) second.push_back({x, 10, x});
    const auto r = run_yurnlog({"table", "--channels", def, "--x", "x", "--y", "y", "--z", "z",
                                recording("1.yurnlog", first), recording("2.yurnlog", second)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Each x cell holds x = LOW and LOW + 5, z the same.
    EXPECT_EQ(r.out, "y \\ x: mean z,0..10,0..10 n,10..20,10..20 n,20..30,20..30 n,30..40,30..40 n,"
                     "40..50,40..50 n,50..60,50..60 n,60..70,60..70 n,70..80,70..80 n,80..90,"
                     "80..90 n,90..100,90..100 n\n"
                     "1..2,2.5,2,12.5,2,22.5,2,32.5,2,42.5,2,52.5,2,62.5,2,72.5,2,82.5,2,92.5,2\n");
}

// Edges that follow the values are round numbers over any range, and a
// cell's label is the shortest text that reads back as its edge: no float
// noise as -2.9999999999999997e+38 from a power of ten that is no double,
// nor in the edges of FROM:TO:STEP.
TEST_F(Table, EdgesThatFollowTheValuesReadAsWritten) {
    const std::string def = definition("sample_size = 8\n[[channel]]\nname = \"x\"\n"
                                       "offset = 0\ntype = \"f32\"\n[[channel]]\n"
                                       "name = \"y\"\noffset = 4\ntype = \"f32\"\n");
    const auto f32 = [](float v) {
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const struct {
        float lo, hi;
        std::string labels;     // the x cells of the header row
        std::string edges = {}; // --x-edges, when given
    } cases[] = {
        // 0.1 * 3 is 0.30000000000000004 in doubles.
        {0.1F, 0.7F, "0..0.1,0.1..0.2,0.2..0.3,0.3..0.4,0.4..0.5,0.5..0.6", "0:0.6:0.1"},
        {0, 1, "0..1e+37,1e+37..2e+37,2e+37..3e+37", "0:3e37:1e37"},
        // The floats nearest -3e38 and 7e20 lie just outside and inside.
        {-3e38F, 3e38F,
         "-4e+38..-3e+38,-3e+38..-2e+38,-2e+38..-1e+38,-1e+38..0,0..1e+38,"
         "1e+38..2e+38,2e+38..3e+38,3e+38..4e+38"},
        {0.1F, 0.7F, "0.1..0.2,0.2..0.3,0.3..0.4,0.4..0.5,0.5..0.6,0.6..0.7"},
        {-1.2e-30F, 1.2e-30F,
         "-1.5e-30..-1e-30,-1e-30..-5e-31,-5e-31..0,0..5e-31,"
         "5e-31..1e-30,1e-30..1.5e-30"},
        {1e20F, 7e20F,
         "1e+20..2e+20,2e+20..3e+20,3e+20..4e+20,4e+20..5e+20,5e+20..6e+20,"
         "6e+20..7e+20"},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<uint8_t>> samples;
        for (const float x : {c.lo, c.hi}) {
            auto b = f32(x);
            const auto y = f32(1);
            b.insert(b.end(), y.begin(), y.end());
            samples.push_back(b);
        }
        std::vector<std::string> args{
            "table", "--channels", def,   "--x", "x",
            "--y",   "y",          "--z", "x",   recording("f.yurnlog", samples)};
        if (!c.edges.empty()) args.insert(args.end(), {"--x-edges", c.edges});
        const auto r = run_yurnlog(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string labels;
        const std::string header = r.out.substr(0, r.out.find('\n'));
        for (std::size_t at = header.find(','); at != std::string::npos;) {
            const std::size_t end = header.find(',', at + 1);
            const std::string cell = header.substr(at + 1, end - at - 1);
            if (!cell.ends_with(" n")) labels += (labels.empty() ? "" : ",") + cell;
            at = end;
        }
        EXPECT_EQ(labels, c.labels) << c.lo << ".." << c.hi;
    }
}

TEST_F(Table, RefusesWhatItCannotDo) {
    const std::string def = definition(xyz_definition);
    const std::string log = recording("a.yurnlog", samples);
    const std::vector<std::string> xyz = {"--channels", def, "--x", "x", "--y", "y", "--z", "z"};
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--channels", def, "--y", "y", "--z", "z", log}, "--x CH is required"},
        {{"--channels", def, "--x", "x", "--y", "y", "--z", "w", log},
         "--z: no channel named 'w' in " + def},
        {{"--x-edges", "0,10,5", log},
         "--x-edges: '0,10,5': the edges must rise from first to last"},
        {{"--y-edges", "0:10", log},
         "--y-edges: '0:10': FROM:TO:STEP needs FROM < TO and STEP > 0"},
        {{"--y-edges", "0:1000:1", log}, "--y-edges: '0:1000:1': more than 100 cells"},
        {{"--x-edges", "a,b", log},
         "--x-edges: 'a,b' is not a list of edges (\"0,500,1000\") nor FROM:TO:STEP "
         "(\"0:8000:500\")"},
        {{}, "no file given"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"table"};
        if (std::find(c.args.begin(), c.args.end(), "--channels") == c.args.end())
            args.insert(args.end(), xyz.begin(), xyz.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run_yurnlog(args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "yurnlog table: " + c.err + "\nTry 'yurnlog table --help'.\n");
    }
}

TEST_F(Table, TheReportCarriesTheColumnsAsItsScriptDecodesThem) {
    // Twenty samples 50 ms apart; byte 0 of sample i is i * 31 (mod 256).
    const std::string good = dir.file("good.yurnlog");
    write_file(good, good_log());
    const std::string def = definition("sample_size = 75\n"
                                       "[[channel]]\nname = \"counter\"\noffset = 1\n"
                                       "type = \"u8\"\nplot = false\n"
                                       "[[channel]]\nname = \"b0\"\noffset = 0\ntype = \"u8\"\n");
    const std::string page = dir.file("report.html");
    const auto r = run_yurnlog({"report", "--channels", def, "-o", page, good});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string html = read_file(page);
    // Differences, zigzag-folded (n to 2n, -n to 2n - 1), 7 bits a byte,
    // base64: times 0 then 50 (100) nineteen times; b0 0, then 31 (62)
    // eight times, then 23 - 248 = -225 (449: C1 03), ...
    EXPECT_NE(html.find(R"("full":{"n":20,"t":"AGRkZGRkZGRkZGRkZGRkZGRkZGQ=","b":[],)"
                        R"("v":["AD4+Pj4+Pj4+wQM+Pj4+Pj4+wQM+Pg=="]})"),
              std::string::npos);
    EXPECT_NE(html.find(R"("names":["b0"])"), std::string::npos) << "the counter is not drawn";
    EXPECT_NE(html.find("<h2>good.yurnlog</h2>"), std::string::npos);
    EXPECT_EQ(html.find(dir.path()), std::string::npos) << "no folder of this machine";
}

} // namespace
} // namespace yurnlog::testing
