// The header block and the name it gives the file, the identity query that
// opens a recording, the unset clock, and the identity cleared before each
// query.
#include "log_fixture.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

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

class Header : public LogFixture {};

TEST_F(Header, HeaderBlockByteForByte) {
    for (const char* serial : {"AB1234", ""}) {
        SCOPED_TRACE(serial);
        set_identity(serial);
        logblock_state.sp = yurnlog_sector + 300; // composition starts from the block's start
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        const std::string text = golden_header(serial);
        std::string want = text + std::string(511 - text.size(), '\0') + "\n";
        EXPECT_EQ(std::string(reinterpret_cast<char*>(yurnlog_sector), 512), want);
        EXPECT_EQ(logblock_state.sp, yurnlog_sector);
        EXPECT_STREQ(yurnlog_filename,
                     ((*serial ? serial : "NOSERIAL") + kStamp + ".yurnlog").c_str());
    }
}

TEST_F(Header, IdentityTextsCannotAddOrSplitHeaderLines) {
    set_identity("AB\r\n12");
    set_text(header_state.ecu_info.signature, sizeof header_state.ecu_info.signature,
             "SIG\nCompileOptions=1\x7F");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    const std::string hdr(reinterpret_cast<char*>(yurnlog_sector));
    EXPECT_NE(hdr.find("\nSerialNumber=AB__12\n"), std::string::npos) << hdr;
    EXPECT_NE(hdr.find("\nSignature=SIG_CompileOptions=1_\n"), std::string::npos) << hdr;
    EXPECT_EQ(std::count(hdr.begin(), hdr.end(), '\n'), 10);
}

TEST_F(Header, FileNameFromTheSerial) {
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
TEST_F(Header, ClockPast2038NamesAndDatesTheFile) {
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

TEST_F(Header, ShorterNameAfterALongerOneEndsWithItsOwnExtension) {
    set_identity("ABCDEFGHIJKL");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    set_identity("AB");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014 + 1);
    EXPECT_STREQ(yurnlog_filename, "AB-2014.02.03-04.05.07.yurnlog");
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

TEST_F(Header, IdentityQueryOpensARecording) {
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

TEST_F(Header, IdentityFailureOnTheThirdRowAsksNoMoreAndCreatesNoFile) {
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

TEST_F(Header, RepliesNeverWritePastTheirField) {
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

// A year before the build is a clock that was never set: told once, and the
// header still carries the clock's time.
TEST_F(Header, UnsetClockIsToldOnceAndStillStampsTheHeader) {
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

// Each recording's identity is its own replies: a shorter serial, or an
// empty reply, leaves nothing of the one before; a reply longer than its
// field gives its first bytes.
TEST_F(Header, IdentityIsClearedBeforeEachQuery) {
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
    EXPECT_EQ(header_state.ecu_info.compile_options, 0);
}

} // namespace
