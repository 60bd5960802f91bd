// Tests of the texts a file holds (the ECU's header lines, a definition's
// names and units) on their way out: UTF-8 kept as written, everything a
// terminal would act on shown escaped, and JSON that stays valid and cannot
// end the report's <script> element.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "recording.h"

namespace yurnlog::testing {
namespace {

struct TextCase {
    const char* what;
    std::string written;  // the signature in the header
    std::string shown;    // by info and dump
    std::string in_json;  // the string info --json holds
    bool flagged = false; // verify's defect for a control character
};

// U+FFFD, as UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

const std::vector<TextCase> text_cases = {
    {"UTF-8 as written",
     "MS3 \xC2\xB0"
     "C \xE2\x82\xAC \xF0\x9F\x98\x80",
     "MS3 \xC2\xB0"
     "C \xE2\x82\xAC \xF0\x9F\x98\x80",
     "MS3 \xC2\xB0"
     "C \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"escape sequence", "a\x1B[2Jb", "a\\x1b[2Jb", "a\x1B[2Jb", true},
    {"bell and delete", "a\x07z\x7F", "a\\x07z\\x7f", "a\x07z\x7F", true},
    {"C1 as UTF-8",
     "a\xC2\x9B"
     "1m",
     "a\\u009b1m",
     "a\xC2\x9B"
     "1m"},
    {"C1 as a raw byte",
     "a\x9B"
     "1m",
     "a\\x9b1m", "a" + replacement + "1m"},
    {"Latin-1, not UTF-8",
     "\xB0"
     "C",
     "\\xb0C", replacement + "C"},
    {"overlong slash",
     "a\xC0\xAF"
     "b",
     "a\\xc0\\xafb", "a" + replacement + replacement + "b"},
    {"cut short", "a\xE2\x82", "a\\xe2\\x82", "a" + replacement},
    {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80", replacement + replacement + replacement},
    {"backslash", "C:\\x1b", "C:\\\\x1b", "C:\\x1b"},
};

class Texts : public ::testing::Test {
  protected:
    std::string log_signed(const std::string& signature) {
        fixtures::HeaderFields fields;
        fields.signature = signature;
        const std::string path = dir.file("text.yurnlog");
        write_file(path, good_log(fields));
        return path;
    }
    static std::string line_with(const std::string& out, const std::string& start) {
        const std::size_t at = out.find(start);
        return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    }

    TempDir dir;
};

bool has_control(const std::string& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(out[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// A sample's time before its recording's start, or a start before 1970 (a
// board whose clock went back): a time, the milliseconds never negative.
TEST(UtcText, ATimeBeforeTheStartOrTheEpochIsShownAsATime) {
    struct Case {
        std::time_t start;
        int64_t ms;
        const char* shown;
    };
    for (const Case& c : {
             Case{0, 0, "1970-01-01 00:00:00.000"},
             Case{0, -1, "1969-12-31 23:59:59.999"},
             Case{0, -1000, "1969-12-31 23:59:59.000"},
             Case{0, -1001, "1969-12-31 23:59:58.999"},
             Case{-1, 250, "1969-12-31 23:59:59.250"},
             Case{1714564800, -250, "2024-05-01 11:59:59.750"},
             Case{1714564800, 1250, "2024-05-01 12:00:01.250"},
         })
        EXPECT_EQ(utc_text(c.start, c.ms), c.shown) << c.start << " " << c.ms;
}

TEST_F(Texts, HeaderTextsReachTheTerminalAsWrittenOrEscaped) {
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(c.what);
        const std::string log = log_signed(c.written);
        const auto info = run_yurnlog({"info", log});
        EXPECT_EQ(info.status, c.flagged ? 1 : 0) << info.err;
        EXPECT_EQ(line_with(info.out, "  ECU:"),
                  "  ECU:       serial A1B2C3, version v3.4.11, signature '" + c.shown +
                      "', compiled Jan  6 2014 10:00");
        const auto dump = run_yurnlog({"dump", "--brief", log});
        EXPECT_EQ(line_with(dump.out, "  Signature"), "  Signature        " + c.shown);
        for (const auto* r : {&info, &dump}) EXPECT_FALSE(has_control(r->out)) << r->out;
    }
}

TEST_F(Texts, JsonHoldsUtf8AsWrittenAndIsValidForAnyBytes) {
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(c.what);
        const auto r = run_yurnlog({"info", "--json", log_signed(c.written)});
        EXPECT_FALSE(has_control(r.out)) << r.out;
        // nlohmann's parser refuses what is not UTF-8.
        nlohmann::json doc;
        ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
        EXPECT_EQ(doc[0]["signature"], c.in_json);
    }
}

// Valid UTF-8 by the C library's own decoder, and no control character but
// the line's ends and tabs.
bool valid_page(const std::string& page) {
    std::mbstate_t state{};
    for (std::size_t i = 0; i < page.size();) {
        wchar_t c = 0;
        const std::size_t n = std::mbrtowc(&c, page.data() + i, page.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) return false;
        if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || (c >= 0x7F && c <= 0x9F))
            return false;
        i += n == 0 ? 1 : n;
    }
    return true;
}

TEST_F(Texts, TheReportPageIsValidUtf8WithTheHeaderTextsShown) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    const std::string def = dir.file("def.toml");
    std::ofstream(def)
        << "sample_size = 75\n[[channel]]\nname = \"b0\"\noffset = 0\ntype = \"u8\"\n";
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(c.what);
        const std::string page = dir.file("report.html");
        const auto r =
            run_yurnlog({"report", "--channels", def, "-o", page, log_signed(c.written)});
        EXPECT_EQ(r.status, c.flagged ? 1 : 0) << r.err;
        const std::string html = read_file(page);
        EXPECT_TRUE(valid_page(html));
        EXPECT_NE(html.find("signature '" + c.shown + "'"), std::string::npos);
    }
    std::setlocale(LC_CTYPE, "C");
}

TEST_F(Texts, NamesAndUnitsOfADefinitionComeOutAsWritten) {
    const std::string def = dir.file("def.toml");
    // A unit with what an HTML <script> must not see raw, and U+2028, which
    // ends a line in older JavaScript.
    std::ofstream(def) << "sample_size = 75\n"
                          "[[channel]]\nname = \"coolant\"\noffset = 0\ntype = \"u8\"\n"
                          "units = \"\xC2\xB0"
                          "C\"\n"
                          "[[channel]]\nname = \"r\xC3\xA9gime\"\noffset = 1\ntype = \"u8\"\n"
                          "units = \"<!--&>\xE2\x80\xA8\"\n";
    const std::string log = dir.file("good.yurnlog");
    write_file(log, good_log());

    const auto info = run_yurnlog({"info", "--channels", def, log});
    EXPECT_EQ(info.status, 0) << info.err;
    // Aligned by the columns a terminal shows (16 for the longer heading),
    // not by bytes.
    const std::string pad = " " + std::string(11, ' ');
    for (const std::string& line :
         {"  channel" + std::string(9, ' ') + " " + std::string(9, ' ') + "min",
          "  coolant (\xC2\xB0"
          "C)" +
              std::string(4, ' ') + pad + "0",
          "  r\xC3\xA9gime (<!--&>\xE2\x80\xA8)" + pad + "7"})
        EXPECT_NE(info.out.find("\n" + line + " "), std::string::npos) << line << "\n" << info.out;

    const auto json = run_yurnlog({"info", "--json", "--channels", def, log});
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc[0]["channels"][0]["units"], "\xC2\xB0"
                                              "C");
    EXPECT_EQ(doc[0]["channels"][1]["name"], "r\xC3\xA9gime");
    EXPECT_EQ(doc[0]["channels"][1]["units"], "<!--&>\xE2\x80\xA8");

    const std::string page = dir.file("report.html");
    const auto report = run_yurnlog({"report", "--channels", def, "-o", page, log});
    EXPECT_EQ(report.status, 0) << report.err;
    const std::string html = read_file(page);
    EXPECT_NE(html.find("\"coolant (\xC2\xB0"
                        "C)\""),
              std::string::npos);
    EXPECT_NE(html.find("\"r\xC3\xA9gime (\\u003c!--\\u0026\\u003e\\u2028)\""), std::string::npos);
    EXPECT_EQ(html.find("<!--&>"), std::string::npos);
}

} // namespace
} // namespace yurnlog::testing
