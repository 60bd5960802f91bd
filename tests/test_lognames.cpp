// The names: which names are this logger's own, and what they say.
#include "log_fixture.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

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

} // namespace
