// The recording's file: a name never taken from a file that is there, made
// whole and locked before it has a name and synced before it is named, no
// file while the card is full, and names at one clock second that never run
// out and keep their order.
#include "log_fixture.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

// ---------------------------------------------------------------- the file

class LogFile : public LogFixture {};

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
            sys_calls.pwrite = ScriptedPwrite::call;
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
    sys_calls.fdatasync = NameAtSync::fdatasync;
    const std::string name = open_file();
    ASSERT_FALSE(NameAtSync::seen.empty());
    // The first sync is of the header alone, while no recording is named.
    EXPECT_TRUE(NameAtSync::seen.front().starts_with("512 bytes;")) << NameAtSync::seen.front();
    EXPECT_EQ(NameAtSync::seen.front().find(".yurnlog"), std::string::npos)
        << NameAtSync::seen.front();
    EXPECT_EQ(dir_.files(), std::vector<std::string>{name});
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

// A file is made whole before it is named, with no name another process
// could share: unnamed where the file system can, else under a temporary
// name unique to the process; either way nothing but the recording is left,
// and the open recording is locked against every other logger's deletion.
TEST_F(LogFile, NewFilesAreWholeLockedAndLeaveNothingBehind) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "temporary name");
        for (const std::string& f : dir_.files()) std::filesystem::remove(f);
        pt::reset_logger_state(-1);
        logfile_settings.yurnlog_unnamed_files = unnamed;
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
}

} // namespace
