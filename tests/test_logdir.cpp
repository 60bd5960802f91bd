// The log directory and its care: keep-free deletes the oldest recordings
// in the order they were made and nothing else, says so when it cannot read
// the directory or its free space (as naming a file does), refuses a size
// the file system can never have free; a directory removed and made again
// is used again.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>

#include "log_fixture.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

class LogDir : public LogFixture {};

// Keep-free deletes the recordings in the order they were made, whatever
// the clock said when each was named (a board without a clock, a clock once
// set in the future); one the order lacks (made before it was kept, or
// when it could not be added to) goes by the time in its name, before the
// first one in the order that is later. It deletes nothing else: not a file that only
// looks like one by its name, a name the logger cannot make, a symbolic link,
// a directory, a pipe, a file with a second link, a recording another logger
// holds open, nor this logger's own; a temporary file nobody holds is
// cleared, one that is held stays.
TEST_F(LogDir, KeepFreeDeletesRecordingsInTheOrderTheyWereMadeAndNothingElse) {
    pt::StoppedClock stopped;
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
    // 2020 before the first in the order (2026), 2030 before the first one
    // later than it (2040).
    const std::vector<std::string> want = {unlisted[0], made[0], made[1], unlisted[1],
                                           made[2],     made[3], made[4]};
    EXPECT_EQ(deleted_in(err), want) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(want.size() + 1)) << err;
    EXPECT_NE(err.find("no closed recording is left to delete"), std::string::npos) << err;

    // During the recording: a recording made meanwhile goes, its own file
    // never.
    make_recording("AB1234-1999.01.01-00.00.00.yurnlog");
    pt::OutputCapture during(2);
    bool ended = false;
    for (int tend = 0; tend < 10 && file_size("AB1234-1999.01.01-00.00.00.yurnlog") >= 0; ++tend) {
        stopped.advance(std::chrono::milliseconds(YURNLOG_TEND_INTERVAL_MS));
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

// More files that look like recordings but may not go (here: no header
// block) than one look takes, all older than every recording: keep-free
// looks past them and deletes the recordings, oldest first.
TEST_F(LogDir, KeepFreeLooksPastAListsWorthOfFilesThatMayNotGo) {
    for (int i = 0; i < 300; ++i) {
        char name[64];
        snprintf(name, sizeof name, "STUCK-2000.01.01-00.%02d.%02d.yurnlog", i / 60, i % 60);
        touch(name, "not a recording, though named like one");
    }
    const std::vector<std::string> old = {"OLD-2020.01.01-00.00.00.yurnlog",
                                          "OLD-2020.01.01-00.00.01.yurnlog"};
    for (const std::string& f : old) make_recording(f);
    yurnlog_set_keep_free(UINT64_MAX / 2);
    set_identity("AB1234");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    pt::OutputCapture out(1), captured(2);
    ASSERT_EQ(yurnlog_create_file(), 1);
    const std::string err = captured.take();
    EXPECT_EQ(deleted_in(err), old) << err;
    EXPECT_NE(err.find("no closed recording is left to delete"), std::string::npos) << err;
    EXPECT_EQ(dir_.files().size(), 300U + 2U) << "the stuck ones, the new one and the order";
}

// A card out of directory entries with bytes free, on a file system that
// counts no inodes (vfat, whose root directory holds only so many names):
// the new file cannot be made (ENOSPC), so keep-free deletes the oldest
// recording for an entry and makes the file at once. Played, as root, by a
// tmpfs out of inodes whose count is not shown.
struct UncountedNames {
    static int fstatvfs(int fd, struct statvfs* out) {
        const int r = ::fstatvfs(fd, out);
        out->f_files = out->f_ffree = out->f_favail = 0;
        return r;
    }
};

TEST_F(LogDir, KeepFreeDeletesForAnEntryWhenANewFileCannotBeMade) {
    const std::string card = dir_.path() + "/card";
    ASSERT_EQ(mkdir(card.c_str(), 0755), 0);
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", card.c_str(), "tmpfs", 0, "size=4m,nr_inodes=8") != 0)
        GTEST_SKIP() << "a small file system of its own needs root and a mount namespace";
    touch(card + "/.Pellomar-order");
    std::vector<std::string> old;
    for (int i = 0;; ++i) {
        const std::string name = "OLD-2020.01.01-00.00.0" + std::to_string(i) + ".yurnlog";
        const int fd = open((card + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) break;
        close(fd);
        old.push_back(name);
    }
    // Every inode taken: each made a recording in its place.
    for (const std::string& name : old) {
        ASSERT_EQ(unlink((card + "/" + name).c_str()), 0);
        make_recording(card + "/" + name);
    }
    ASSERT_GE(old.size(), 2U);
    yurnlog_set_log_dir(card.c_str());
    sys_calls.fstatvfs = UncountedNames::fstatvfs;
    yurnlog_set_keep_free(1 << 20);
    set_identity("AB1234");
    yurnlog_fill_hdr_fn_at(kFeb3rd2014);
    pt::OutputCapture out(1), captured(2);
    EXPECT_EQ(yurnlog_create_file(), 1);
    const std::string err = captured.take();
    out.take();
    EXPECT_EQ(deleted_in(err), std::vector<std::string>{old[0]}) << err;
    EXPECT_NE(err.find("the oldest recording, for an inode or directory entry: " + card +
                       " has bytes free but no room for new files\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("cannot create"), std::string::npos) << err;
    yurnlog_close_file();
    yurnlog_set_log_dir(nullptr);
    umount2(card.c_str(), MNT_DETACH);
}

// A directory or free space that cannot be read is said, naming the
// directory and the error, once while it lasts, and nothing is deleted:
// never "no closed recording is left to delete" about a directory that
// could not be read. Naming a file without its entries takes the first
// free name and says so.
struct BlindCare {
    // The call, counted from 1, from which each fails (0: none does).
    static inline int entries_from = 0, space_from = 0;
    static inline int entries_calls = 0, space_calls = 0;
    static ssize_t getdents64(int fd, void* buf, size_t len) {
        if (entries_from != 0 && ++entries_calls >= entries_from) {
            errno = EIO;
            return -1;
        }
        return ::getdents64(fd, buf, len);
    }
    static int fstatvfs(int fd, struct statvfs* out) {
        if (space_from != 0 && ++space_calls >= space_from) {
            errno = EIO;
            return -1;
        }
        return ::fstatvfs(fd, out);
    }
};

TEST_F(LogDir, CardCareThatCannotReadTheDirectorySaysSo) {
    const std::string cannot_space = "keep-free: cannot read the free space of " + dir_.path() +
                                     ": Input/output error; nothing deleted until it can\n";
    const std::string cannot_entries = "keep-free: cannot read the entries of " + dir_.path() +
                                       ": Input/output error; nothing deleted until it can\n";
    const std::string cannot_name = "log directory " + dir_.path() +
                                    ": cannot read its entries: Input/output error; new files "
                                    "take the first free name (none is replaced) until it can\n";
    struct Case {
        const char* what;
        int entries_from, space_from;
        uint64_t keep_free;
        std::string err;
    } cases[] = {
        {"the entries, to delete and to name", 1, 0, UINT64_MAX / 2, cannot_entries + cannot_name},
        {"the entries, to name without keep-free", 1, 0, 0, cannot_name},
        {"the free space before a look", 0, 1, UINT64_MAX / 2, cannot_space},
        {"the free space after a look", 0, 2, 1, cannot_space},
        {"the free space once the file is made", 0, 3, 1, cannot_space},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pt::reset_logger_state(-1);
        const std::string old = "AB1234-1999.01.01-00.00.00.yurnlog";
        make_recording(old);
        BlindCare::entries_from = c.entries_from;
        BlindCare::space_from = c.space_from;
        BlindCare::entries_calls = BlindCare::space_calls = 0;
        sys_calls.getdents64 = BlindCare::getdents64;
        sys_calls.fstatvfs = BlindCare::fstatvfs;
        yurnlog_set_keep_free(c.keep_free);
        set_identity("AB1234");
        yurnlog_fill_hdr_fn_at(kFeb3rd2014);
        pt::OutputCapture out(1), captured(2);
        EXPECT_EQ(yurnlog_create_file(), 1);
        yurnlog_close_file();
        EXPECT_EQ(yurnlog_create_file(), 1); // the same trouble: not told again
        out.take();
        EXPECT_EQ(captured.take(), c.err);
        EXPECT_GE(file_size(old), 0) << "nothing deleted";
        yurnlog_close_file();
        sys_settings_reset();
        std::remove(old.c_str());
    }
}

// A keep-free that the file system can never have free would delete every
// recording: refused, with both sizes named.
TEST_F(LogDir, KeepFreeLargerThanTheFileSystemIsRefused) {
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

// A card pulled and put back: the log directory is found again by its path.
// While it is missing no file can be made (said once); a recording whose
// directory went away is ended so that the next one goes into the new one.
TEST_F(LogDir, DirectoryRemovedAndMadeAgainIsUsedAgain) {
    pt::StoppedClock stopped;
    const std::string path = dir_.path();
    const std::string first = open_file();
    std::filesystem::remove(first);
    ASSERT_EQ(rmdir(path.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    pt::OutputCapture captured_err7(2);
    EXPECT_FALSE(yurnlog_tend_if_due()); // not yet due
    stopped.advance(std::chrono::milliseconds(YURNLOG_TEND_INTERVAL_MS));
    const bool ended = yurnlog_tend_if_due();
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

} // namespace
