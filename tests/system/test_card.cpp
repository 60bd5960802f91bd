// The built logger and its card: read-only, full when a recording begins,
// filling up during one, power cuts (SIGKILL) at random moments, two
// loggers on one card, and years of drives to delete. A card that cannot be
// written costs a line or two, not one a block, and logging resumes once it
// can be written; whatever is on the card is whole blocks that verify, and
// no logger ever loses or takes over another's recording.
//
// As root the card is a small tmpfs of the test's own, mounted in a private
// mount namespace (nothing leaks out of this process, even if it dies); a
// full card is also played by a file size limit, which needs no root, so
// both run wherever the tests run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "system_support.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

// A tmpfs on a folder, for the length of a test; detached at the end even
// when something still has it open.
class OwnTmpfs {
  public:
    OwnTmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
        static const bool private_ns =
            geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted_ = private_ns && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~OwnTmpfs() {
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    OwnTmpfs(const OwnTmpfs&) = delete;
    OwnTmpfs& operator=(const OwnTmpfs&) = delete;

    bool mounted() const { return mounted_; }
    bool remount(unsigned long flags, const std::string& options) const {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
    }

  private:
    std::string dir_;
    bool mounted_ = false;
};

bool lift_fsize_limit(pid_t pid) {
    const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    return prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr) == 0;
}

using Card = SystemTest;

// A second ECU and a second logger, writing into the same folder as the
// test's own pair: two ECUs logged onto one card.
class SecondLogger {
  public:
    explicit SecondLogger(const std::string& root) : aux_(root + "/aux2") {
        fs::create_directory(aux_);
    }
    void start(const std::string& work, const std::vector<std::string>& ecusim_args,
               const std::vector<std::string>& options) {
        start_ecusim(ecusim_args);
        start_logger(work, options);
    }
    void start_ecusim(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ECUSIM_BIN, "--link", aux_ + "/tty"};
        argv.insert(argv.end(), args.begin(), args.end());
        ecusim_ = std::make_unique<pt::Process>(
            argv,
            pt::ProcessOptions().in(aux_).output_to(aux_ + "/ecusim.out", aux_ + "/ecusim.err"));
        ASSERT_TRUE(wait_until([&] { return fs::exists(aux_ + "/tty"); }))
            << read_file(aux_ + "/ecusim.err");
    }
    void start_logger(const std::string& work, const std::vector<std::string>& options) {
        std::vector<std::string> logger{PELLOMAR_BIN};
        logger.insert(logger.end(), options.begin(), options.end());
        logger.push_back(aux_ + "/tty");
        logger_ = std::make_unique<pt::Process>(
            logger, pt::ProcessOptions().in(work).output_to(aux_ + "/pellomar.out",
                                                            aux_ + "/pellomar.err"));
    }
    void kill_logger() {
        logger_->send(SIGKILL);
        EXPECT_EQ(logger_->wait_exit(), 128 + SIGKILL);
    }
    void stop() {
        ASSERT_TRUE(logger_ && logger_->running()) << "the second logger ended by itself";
        logger_->send(SIGTERM);
        EXPECT_EQ(logger_->wait_exit(), 0) << "the second logger's exit status after SIGTERM";
    }
    std::string out() const { return read_file(aux_ + "/pellomar.out"); }
    std::string err() const { return read_file(aux_ + "/pellomar.err"); }

  private:
    std::string aux_;
    std::unique_ptr<pt::Process> ecusim_, logger_;
};

// The names in a logger's lines that match `line` (the name its group).
std::vector<std::string> names_in(const std::string& text, const std::regex& line) {
    std::vector<std::string> names;
    for (std::sregex_iterator m(text.begin(), text.end(), line), end; m != end; ++m)
        names.push_back((*m)[1]);
    return names;
}

// The write calls a process has made so far, as the kernel counts them
// (/proc/PID/io): the logger's go on while it records, one a byte of each
// request and one a block, whether the block reaches the card or not.
long long write_calls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long n = -1;
    while (io >> key >> n)
        if (key == "syscw:") return n;
    return -1;
}

// What it created, from its standard output; what it deleted, from its
// standard error.
std::vector<std::string> created_in(const std::string& out) {
    return names_in(out, std::regex("creating yurnlog ([^\n]*)\n\r"));
}

std::vector<std::string> deleted_in(const std::string& err) {
    return names_in(err, std::regex("keep-free: deleted (\\S+) \\("));
}

// Silences that end a recording every `every` samples: one recording after
// another.
std::vector<std::string> dropouts(int every, int count, int ms) {
    std::vector<std::string> args;
    for (int k = 1; k <= count; ++k) {
        args.push_back("--silence");
        args.push_back(std::to_string(k * every) + ":" + std::to_string(ms));
    }
    return args;
}

// A recording as a logger left it: its header block, then zeros up to
// `bytes` (whole blocks). false when the card has no room for it.
bool write_old_recording(const std::string& path, size_t bytes) {
    std::string block(bytes, '\0');
    const std::string title = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n";
    block.replace(0, title.size(), title);
    for (size_t end = 511; end < bytes; end += 512) block[end] = '\n';
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool whole = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    close(fd);
    if (!whole) unlink(path.c_str());
    return whole;
}

// OLD-2020.01.01-hh.mm.ss.yurnlog, the i-th second of that day.
std::string old_name(int i) {
    char name[64];
    snprintf(name, sizeof name, "OLD-2020.01.01-%02d.%02d.%02d.yurnlog", i / 3600, i / 60 % 60,
             i % 60);
    return name;
}

// The ECU answers, the card is read-only: one line, then nothing while it
// stays so; once it is writable the next try makes a whole recording. As
// root without a private mount (a chroot), the folder's mode plays the card,
// and the logger runs without root's power to ignore it.
TEST_F(Card, ReadOnlyIsToldOnceAndLoggingStartsOnceItIsWritable) {
    OwnTmpfs card(work(), "size=8m");
    const bool read_only_mount = card.mounted();
    if (read_only_mount) {
        ASSERT_TRUE(card.remount(MS_RDONLY, "size=8m")) << std::strerror(errno);
    } else {
        ASSERT_EQ(chmod(work().c_str(), 0555), 0);
    }
    start_ecusim({"--baud", "0", "--ready", "--trace"});
    start_logger_through(pt::without_permission_override(), link());
    ASSERT_TRUE(wait_until([&] { return count(ecusim_trace(), "rx serial (03 F2)") >= 4; }));
    EXPECT_EQ(count(logger_err(), "\n"), 1U) << logger_err();
    const std::string reason = std::strerror(read_only_mount ? EROFS : EACCES);
    EXPECT_NE(logger_err().find(": cannot create: " + reason), std::string::npos) << logger_err();
    EXPECT_TRUE(logs().empty());

    if (read_only_mount) {
        ASSERT_TRUE(card.remount(0, "size=8m")) << std::strerror(errno);
    } else {
        ASSERT_EQ(chmod(work().c_str(), 0755), 0);
    }
    ASSERT_TRUE(wait_until([&] { return logs().size() == 1; }));
    ASSERT_TRUE(trace_shows("rx rt (A0)"));
    stop_logger();
    const LogFile log = inspect(logs()[0]);
    expect_ecusim_pages(log.pages, 15);
    const std::string err = logger_err();
    EXPECT_EQ(count(err, "\n"), 2U) << err;
    EXPECT_NE(err.find(log.name + ": created, after "), std::string::npos) << err;
}

// How the card runs out: a small tmpfs of its own (as root), or a file size
// limit on the logger; full before the recording begins, or during it.
struct FullCase {
    const char* name;
    bool tmpfs;
    bool at_start;
};

const FullCase FULL_CASES[] = {
    {"TmpfsFullAtStart", true, true},
    {"TmpfsFillsUp", true, false},
    {"SizeLimitAtStart", false, true},
    {"SizeLimitReached", false, false},
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.name;
}

class FullCard : public SystemTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullCard, IsToldOnceAndTheRecordingGoesOnWhenThereIsRoom) {
    const FullCase& c = GetParam();
    OwnTmpfs card(work(), c.at_start ? "size=64k" : "size=256k");
    if (c.tmpfs && !card.mounted()) GTEST_SKIP() << "a tmpfs of its own needs root";
    const std::string filler = work() + "/filler";
    if (c.tmpfs && c.at_start) {
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
    // The limit leaves room for the logger's own output, which goes to files.
    const rlim_t limit = c.tmpfs ? RLIM_INFINITY : c.at_start ? 511 : 64 * 1024;
    // Traced only while no recording runs: unpaced samples would make it huge.
    start_ecusim(c.at_start ? std::vector<std::string>{"--baud", "0", "--ready", "--trace"}
                            : std::vector<std::string>{"--baud", "0", "--ready"});
    start_logger(link(), {}, limit);

    if (c.at_start) {
        ASSERT_TRUE(wait_until([&] { return count(ecusim_trace(), "rx serial (03 F2)") >= 4; }));
        EXPECT_EQ(count(logger_err(), "\n"), 1U) << logger_err();
        EXPECT_NE(logger_err().find(": cannot create: writing its header: "), std::string::npos)
            << logger_err();
        EXPECT_TRUE(logs().empty()) << "a file without its header";
    } else {
        ASSERT_TRUE(
            wait_until([&] { return logger_err().find("write error") != std::string::npos; }));
        // Full for a while: blocks keep failing (a block's worth of samples
        // is some twenty write calls), and nothing more is said.
        const long long calls = write_calls(logger_pid());
        ASSERT_GE(calls, 0) << "no write count for the logger";
        ASSERT_TRUE(wait_until([&] { return write_calls(logger_pid()) >= calls + 1000; }));
        EXPECT_EQ(count(logger_err(), "\n"), 1U) << logger_err();
    }
    if (c.tmpfs) {
        if (c.at_start) fs::remove(filler);
        ASSERT_TRUE(card.remount(0, "size=8m")) << std::strerror(errno);
    } else {
        ASSERT_TRUE(lift_fsize_limit(logger_pid())) << std::strerror(errno);
    }
    const std::string again = c.at_start ? ": created, after " : ": block writes work again at ";
    ASSERT_TRUE(wait_until([&] { return logger_err().find(again) != std::string::npos; }))
        << logger_err();
    ASSERT_EQ(logs().size(), 1U);
    const std::string path = work() + "/" + logs()[0];
    const auto size_then = fs::file_size(path);
    ASSERT_TRUE(wait_until([&] { return fs::file_size(path) >= size_then + 8 * 512; }));
    stop_logger();
    const LogFile log = inspect(logs()[0]);
    EXPECT_EQ(log.bytes.size() % 512, 0U);
    EXPECT_EQ(log.bytes.rfind("# Yurn Log Header, 512 byte\n", 0), 0U);
    expect_ecusim_pages(log.pages, 15);
    EXPECT_FALSE(log.samples.empty());
    const std::string err = logger_err();
    EXPECT_EQ(count(err, "\n"), 2U) << err;
}

INSTANTIATE_TEST_SUITE_P(, FullCard, ::testing::ValuesIn(FULL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// --keep-free on a small card of its own (root only): one recording after
// another, unpaced; the oldest go, one line each, the free space never
// falls to the floor, a file that is not a recording stays, and every
// recording left verifies.
TEST_F(Card, KeepFreeDeletesTheOldestRecordingsAndNothingElse) {
    OwnTmpfs card(work(), "size=2560k");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    const std::string notes = work() + "/notes.txt";
    const std::string text = "not a recording\n";
    pt::write_file(notes, std::vector<uint8_t>(text.begin(), text.end()));
    std::vector<std::string> silences;
    for (int k = 1; k <= 40; ++k) {
        silences.push_back("--silence");
        silences.push_back(std::to_string(k * 1000) + ":250");
    }
    std::vector<std::string> args{"--baud", "0", "--ready"};
    args.insert(args.end(), silences.begin(), silences.end());
    start_ecusim(args);
    start_logger(link(), {"--keep-free", "2M"});
    uint64_t lowest = UINT64_MAX;
    ASSERT_TRUE(wait_until(
        [&] {
            lowest = std::min<uint64_t>(lowest, fs::space(work()).available);
            return count(logger_err(), "keep-free: deleted ") >= 4;
        },
        std::chrono::seconds(60)))
        << logger_err();
    stop_logger();
    // Deletions come every two seconds at most: about a second of unpaced
    // writing can go below what is kept, never down to the floor.
    EXPECT_GE(lowest, 1U << 20) << "the free space fell to the floor";
    const std::string err = logger_err();
    EXPECT_EQ(count(err, "\n"), count(err, "keep-free: deleted ")) << err;
    EXPECT_EQ(read_file(notes), "not a recording\n");
    const std::vector<std::string> names = logs();
    ASSERT_FALSE(names.empty());
    // What is left is the newest recordings: none of them was deleted.
    for (const std::string& name : names) {
        EXPECT_EQ(err.find("deleted " + name + " "), std::string::npos) << name;
        EXPECT_EQ(inspect(name).bytes.size() % 512, 0U);
    }
}

// Nothing left to delete and the card down to the floor: blocks stop being
// written (said once), not the card filled to its last byte; once there is
// room again, they are written again.
TEST_F(Card, KeepFreeFloorStopsTheBlocksUntilThereIsRoom) {
    OwnTmpfs card(work(), "size=1m");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    start_ecusim({"--baud", "0", "--ready"});
    start_logger(link(), {"--keep-free", "768K"}); // a floor of 384 KiB
    // On a slow machine a late reply can end a recording; the next one
    // deletes the one before and fills the card again.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string err = logger_err();
            return err.find("not written") != std::string::npos &&
                   err.find("left to delete") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << logger_err();
    EXPECT_GE(fs::space(work()).available, 384U << 10);
    EXPECT_TRUE(card.remount(0, "size=16m")) << std::strerror(errno);
    // Room again: the blocks are written again (or, should a late reply have
    // ended the recording meanwhile, its loss is told as it closes).
    ASSERT_TRUE(wait_until([&] {
        const std::string err = logger_err();
        return err.find("block writes work again") != std::string::npos ||
               err.find("closed with") != std::string::npos;
    })) << logger_err();
    stop_logger();
    const std::string err = logger_err();
    // Nothing left to delete, the floor, room again; and nothing else but
    // the deletions of recordings that a late reply ended.
    EXPECT_EQ(count(err, "\n") - count(err, "keep-free: deleted "), 3U) << err;
    for (const std::string& name : logs()) EXPECT_EQ(inspect(name).bytes.size() % 512, 0U);
}

// Two loggers on one small card, each with --keep-free: the engine's at the
// line's pace, one recording all along (soon the oldest file on the card),
// the gearbox's unpaced, one recording after another. Whichever logger
// looks first deletes the oldest closed recordings (on a slow machine the
// engine's, with time to spare between samples, may do all of it), never
// an open one; no file is deleted twice, and every file left verifies.
TEST_F(Card, TwoLoggersKeepingSpaceFreeNeverDeleteAnOpenRecording) {
    OwnTmpfs card(work(), "size=4m");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    // Room for three or four of the gearbox's recordings (150 kB each) past
    // what is kept free, so that deleting starts within seconds, not after
    // a dozen recordings (over a minute under the sanitizers).
    const std::vector<std::string> keep_free{"--keep-free", "3584K"};
    start_ecusim({"--ready", "--signature", "engine"});
    start_logger(link(), keep_free);
    ASSERT_TRUE(wait_until([&] { return logs().size() == 1; }));
    SecondLogger gearbox(root());
    std::vector<std::string> args{"--baud", "0", "--ready", "--signature", "gearbox"};
    const std::vector<std::string> drops = dropouts(1500, 60, 250);
    args.insert(args.end(), drops.begin(), drops.end());
    gearbox.start(work(), args, keep_free);
    // Watched for longer than the engine's logger takes to see its file
    // removed, were it removed (it looks every two seconds).
    std::chrono::steady_clock::time_point first_deletion{};
    ASSERT_TRUE(wait_until(
        [&] {
            const size_t n = deleted_in(logger_err()).size() + deleted_in(gearbox.err()).size();
            if (n > 0 && first_deletion == std::chrono::steady_clock::time_point{})
                first_deletion = std::chrono::steady_clock::now();
            return n >= 6 &&
                   std::chrono::steady_clock::now() - first_deletion > std::chrono::seconds(3);
        },
        std::chrono::seconds(90)))
        << logger_err() << gearbox.err();
    stop_logger();
    gearbox.stop();
    const std::vector<std::string> engine_made = created_in(logger_out());
    const std::vector<std::string> gearbox_made = created_in(gearbox.out());
    ASSERT_EQ(engine_made.size(), 1U) << "the engine's recording was ended";
    EXPECT_GE(gearbox_made.size(), 3U);
    for (const std::string& err : {logger_err(), gearbox.err()}) {
        // Nothing but deletions: no open file removed under a logger.
        EXPECT_EQ(count(err, "\n"), deleted_in(err).size()) << err;
    }
    // The last recording of each was open to the end: it is there.
    const std::vector<std::string> names = logs();
    for (const auto* made : {&engine_made, &gearbox_made}) {
        ASSERT_FALSE(made->empty());
        EXPECT_NE(std::find(names.begin(), names.end(), made->back()), names.end()) << made->back();
    }
    std::multiset<std::string> deleted;
    for (const std::string& err : {logger_err(), gearbox.err()})
        for (const std::string& n : deleted_in(err)) deleted.insert(n);
    for (const std::string& n : deleted) EXPECT_EQ(deleted.count(n), 1U) << n << " deleted twice";
    for (const std::string& name : names) {
        const LogFile log = inspect(name);
        EXPECT_EQ(log.bytes.size() % 512, 0U);
        const bool engine =
            std::find(engine_made.begin(), engine_made.end(), name) != engine_made.end();
        EXPECT_NE(engine,
                  std::find(gearbox_made.begin(), gearbox_made.end(), name) != gearbox_made.end())
            << name;
        EXPECT_EQ(log.header_lines.at(8), engine ? "Signature=engine" : "Signature=gearbox")
            << name;
    }
}

// Two loggers of ECUs with one serial and one frozen clock (boards without
// a clock) open recordings in the same second over and over, contending
// for every name: each file holds the data of the logger that named it, and
// every recording either made is there.
TEST_F(Card, TwoLoggersOpeningInTheSameSecondNeverMixTheirFiles) {
    constexpr int RECORDINGS = 12;
    std::vector<std::string> args{"--baud", "0", "--ready", "--signature", "engine"};
    const std::vector<std::string> drops = dropouts(40, RECORDINGS, 220);
    args.insert(args.end(), drops.begin(), drops.end());
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    setenv("PELLOMAR_FROZEN_TIME", "9", 1);
    setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    start_ecusim(args);
    SecondLogger gearbox(root());
    args[4] = "gearbox";
    setenv("LD_PRELOAD", FROZEN_CLOCK_SO, 1);
    start_logger(link());
    gearbox.start(work(), args, {});
    unsetenv("LD_PRELOAD");
    if (asan) {
        setenv("ASAN_OPTIONS", asan, 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    ASSERT_TRUE(wait_until([&] { return logs().size() >= 2 * (RECORDINGS + 1); },
                           std::chrono::seconds(60)));
    // Both are past their last dropout once as many files are there as they
    // make in all; the last ones are to reach their samples. Each file cut
    // by a dropout holds 14 blocks: its header, the pages, 40 samples.
    ASSERT_TRUE(wait_until([&] {
        for (const std::string& name : logs()) {
            std::error_code e;
            if (fs::file_size(work() + "/" + name, e) < 10 * 512 || e) return false;
        }
        return true;
    }));
    stop_logger();
    gearbox.stop();
    const std::vector<std::string> engine_made = created_in(logger_out());
    const std::vector<std::string> gearbox_made = created_in(gearbox.out());
    std::vector<std::string> all = engine_made;
    all.insert(all.end(), gearbox_made.begin(), gearbox_made.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a name made twice";
    EXPECT_EQ(all, logs()) << "files and creations differ";
    for (const auto& [made, signature] : {std::pair{&engine_made, "Signature=engine"},
                                          std::pair{&gearbox_made, "Signature=gearbox"}}) {
        for (const std::string& name : *made) {
            const LogFile log = inspect(name);
            EXPECT_EQ(log.header_lines.at(8), signature) << name;
            EXPECT_EQ(log.header_lines.at(3), "CurrentTime: 1970-01-01 00:00:09") << name;
        }
    }
}

// A keep-free that the file system can never have free (256G meant as
// 256M) would delete every recording: refused at start, with both sizes.
TEST_F(Card, KeepFreeLargerThanTheCardIsRefusedAtStart) {
    OwnTmpfs card(work(), "size=64m");
    const std::string size = card.mounted() ? "256M" : "1048576G";
    const RunResult r = pt::run({PELLOMAR_BIN, "--keep-free", size, link()}, work());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--keep-free " + size + " is "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the file system of " + work() + " can never have that much free"),
              std::string::npos)
        << r.err;
    if (card.mounted()) {
        EXPECT_NE(r.err.find("it has 67108864 bytes in all"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("attempt open serial"), std::string::npos) << r.out;
    EXPECT_TRUE(logs().empty());
}

// A card out of inodes with bytes still free (a FAT root directory holds
// only so many names, too): keep-free deletes the oldest recordings for
// them, as it does for bytes, and the recording is made.
TEST_F(Card, KeepFreeDeletesTheOldestForInodesWhenTheCardHasNoneLeft) {
    OwnTmpfs card(work(), "size=8m,nr_inodes=40");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    std::vector<std::string> old;
    while (write_old_recording(work() + "/" + old_name(static_cast<int>(old.size())), 1024))
        old.push_back(old_name(static_cast<int>(old.size())));
    struct statvfs v {};
    ASSERT_EQ(statvfs(work().c_str(), &v), 0);
    ASSERT_EQ(v.f_favail, 0U);
    ASSERT_GT(v.f_bavail * v.f_frsize, 4U << 20);
    start_ecusim({"--baud", "0", "--ready", "--trace"});
    start_logger(link(), {"--keep-free", "1M"});
    ASSERT_TRUE(trace_shows("rx rt (A0)")) << logger_err();
    stop_logger();
    const std::vector<std::string> made = created_in(logger_out());
    ASSERT_EQ(made.size(), 1U) << logger_err();
    expect_ecusim_pages(inspect(made[0]).pages, 15);
    const std::vector<std::string> deleted = deleted_in(logger_err());
    ASSERT_FALSE(deleted.empty()) << logger_err();
    EXPECT_EQ(deleted, std::vector<std::string>(old.begin(), old.begin() + deleted.size()));
    EXPECT_EQ(logger_err().find("cannot create"), std::string::npos) << logger_err();
}

// A read-only card with recordings keep-free would delete: one line for
// the deletions that fail, not one a recording and a look.
TEST_F(Card, ReadOnlyWithKeepFreeTellsTheFailedDeletionsInOneLine) {
    OwnTmpfs card(work(), "size=8m");
    if (!card.mounted()) GTEST_SKIP() << "a read-only file system of its own needs root";
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(write_old_recording(work() + "/" + old_name(i), 1 << 20));
    ASSERT_TRUE(card.remount(MS_RDONLY, "size=8m")) << std::strerror(errno);
    start_ecusim({"--baud", "0", "--ready", "--trace"});
    start_logger(link(), {"--keep-free", "4M"});
    ASSERT_TRUE(wait_until([&] { return count(ecusim_trace(), "rx serial (03 F2)") >= 4; }));
    stop_logger();
    const std::string err = logger_err();
    EXPECT_EQ(count(err, "keep-free: cannot delete "), 1U) << err;
    EXPECT_NE(err.find(": " + std::string(std::strerror(EROFS)) + "; not told again"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(err, "\n"), 2U) << err; // and the file that cannot be made
}

// An order of recordings that is a pipe: taken for none (opening it waits
// for nothing), left as it is, and the recording made.
TEST_F(Card, AnOrderFileThatIsAPipeHoldsUpNothing) {
    OwnTmpfs card(work(), "size=4m");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    ASSERT_TRUE(write_old_recording(work() + "/" + old_name(0), 1 << 20));
    const std::string order = work() + "/.Pellomar-order";
    ASSERT_EQ(mkfifo(order.c_str(), 0644), 0);
    start_ecusim({"--baud", "0", "--ready", "--trace"});
    start_logger(link(), {"--keep-free", "3584K"});
    ASSERT_TRUE(trace_shows("rx rt (A0)")) << logger_err();
    stop_logger();
    const std::vector<std::string> made = created_in(logger_out());
    ASSERT_EQ(made.size(), 1U);
    expect_ecusim_pages(inspect(made[0]).pages, 15);
    const std::string err = logger_err();
    EXPECT_EQ(deleted_in(err), std::vector<std::string>{old_name(0)}) << err;
    EXPECT_EQ(count(err, "order of recordings " + order + ": cannot add " + made[0] +
                             ": not a regular file;"),
              1U)
        << err;
    struct stat st {};
    ASSERT_EQ(lstat(order.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// An order of recordings this logger can read but not write (another
// user's; here bound read-only over itself): said once, with its path, and
// again when it can be written; keep-free deletes the recordings it lists
// first, never one made in this run while they are left.
TEST_F(Card, AnOrderFileThatCannotBeWrittenNeverPutsThisRunsRecordingsFirst) {
    OwnTmpfs card(work(), "size=4m");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    const std::string order = work() + "/.Pellomar-order";
    std::vector<std::string> listed;
    std::string lines;
    for (int i = 0; i < 5; ++i) {
        listed.push_back(old_name(i));
        ASSERT_TRUE(write_old_recording(work() + "/" + listed.back(), 16 << 10));
        lines += listed.back() + "\n";
    }
    pt::write_file(order, std::vector<uint8_t>(lines.begin(), lines.end()));
    ASSERT_EQ(mount(order.c_str(), order.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, order.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    std::vector<std::string> args{"--baud", "0", "--ready"};
    const std::vector<std::string> silences = dropouts(500, 100, 250);
    args.insert(args.end(), silences.begin(), silences.end());
    start_ecusim(args);
    start_logger(link(), {"--keep-free", "3840K"});
    const bool enough =
        wait_until([&] { return deleted_in(logger_err()).size() >= 3; }, std::chrono::seconds(60));
    // Writable again: said once, at the next recording.
    umount2(order.c_str(), MNT_DETACH);
    const std::string again = "order of recordings " + order + ": adding to it works again\n";
    const bool told_again = wait_until([&] { return count(logger_err(), again) == 1; });
    stop_logger();
    ASSERT_TRUE(enough) << logger_err();
    EXPECT_TRUE(told_again) << logger_err();
    const std::string err = logger_err();
    const std::vector<std::string> made = created_in(logger_out());
    ASSERT_GE(made.size(), 2U) << err;
    const std::vector<std::string> deleted = deleted_in(err);
    for (size_t k = 0; k < std::min(deleted.size(), listed.size()); ++k)
        EXPECT_EQ(deleted[k], listed[k]) << err;
    EXPECT_EQ(count(err, "cannot add "), 1U) << err;
    EXPECT_NE(err.find("order of recordings " + order + ": cannot add " + made[0] + ": " +
                       std::strerror(EROFS) + ";"),
              std::string::npos)
        << err;
}

// SIGTERM while the deletions before a recording go on: the logger ends
// without making that recording's file (it would hold its header alone).
TEST_F(Card, SigtermWhileDeletingBeforeARecordingMakesNoFile) {
    OwnTmpfs card(work(), "size=64m");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(write_old_recording(work() + "/" + old_name(i), 1024));
    start_ecusim({"--baud", "0", "--ready"});
    start_logger(link(), {"--keep-free", std::to_string((64 << 20) - 8192)});
    // A slice of deleting lasts 300 ms before the file is made: the signal
    // comes within it.
    ASSERT_TRUE(
        wait_until([&] { return logger_err().find("keep-free: deleted ") != std::string::npos; }));
    stop_logger();
    EXPECT_EQ(created_in(logger_out()), std::vector<std::string>{}) << logger_out();
    for (const std::string& name : logs()) EXPECT_EQ(name.rfind("OLD-", 0), 0U) << name;
}

// Years of drives: 10,000 old recordings to delete when the ECU answers.
// The new recording's first sample, the service manager's status and
// keep-alive, and SIGTERM wait on none of it; every one goes, oldest first.
TEST_F(Card, TenThousandRecordingsToDeleteHoldUpNothing) {
    constexpr int OLD = 10000;
    OwnTmpfs card(work(), "size=64m");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    std::string block(1024, '\0');
    const std::string title = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n";
    block.replace(0, title.size(), title);
    block[511] = block[1023] = '\n';
    for (int i = 0; i < OLD; ++i) {
        char name[64];
        snprintf(name, sizeof name, "OLD-2020.01.01-%02d.%02d.%02d.yurnlog", i / 3600, i / 60 % 60,
                 i % 60);
        pt::write_file(work() + "/" + name, std::vector<uint8_t>(block.begin(), block.end()));
    }
    // The service manager's socket, with a 2 s watchdog: a keep-alive at
    // least every second.
    const std::string sock = root() + "/notify";
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    start_ecusim({"--baud", "0", "--ready", "--trace"});
    setenv("NOTIFY_SOCKET", sock.c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    const auto started = std::chrono::steady_clock::now();
    // Two pages short of the whole card: the new recording and the order of
    // recordings take them, so every old one has to go.
    start_logger(link(), {"--keep-free", std::to_string((64 << 20) - 8192)});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(trace_shows("rx rt (A0)"));
    const auto first_sample = std::chrono::steady_clock::now() - started;
    // Keep-alives until every old one is gone.
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(wait_until(
        [&] {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                char buf[512];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("WATCHDOG=1") !=
                                 std::string::npos) {
                    const auto now = std::chrono::steady_clock::now();
                    longest = std::max(longest, now - last);
                    last = now;
                }
            }
            struct statvfs v {};
            // Left: the folder, the new recording and the order of recordings.
            return statvfs(work().c_str(), &v) == 0 && v.f_files - v.f_ffree <= 3;
        },
        std::chrono::seconds(60)))
        << count(logger_err(), "keep-free: deleted ");
    close(fd);
    const auto term = std::chrono::steady_clock::now();
    stop_logger();
    const auto to_exit = std::chrono::steady_clock::now() - term;
    // The bounds are 2 s and 1 s on the board; a loaded test machine gets
    // more (bench/ten_thousand.sh measures them).
    EXPECT_LT(first_sample, std::chrono::seconds(5));
    EXPECT_LT(longest, std::chrono::seconds(3));
    EXPECT_LT(to_exit, std::chrono::seconds(3));
    const std::vector<std::string> deleted = deleted_in(logger_err());
    EXPECT_EQ(deleted.size(), static_cast<size_t>(OLD));
    EXPECT_TRUE(std::is_sorted(deleted.begin(), deleted.end()));
    EXPECT_EQ(logs().size(), 1U);
}

// Power cuts at random moments, at the line's pace and unpaced, with one
// logger on the card or two (each killed at moments of its own, both
// keeping space free on a small card of their own as root): every file on
// the card is whole blocks, begins with its header and verifies; nothing
// else is left but the order of recordings. PELLOMAR_KILLS sets how many
// kills of each logger (bench/kill_loop.sh runs a few hundred).
class Sigkill : public SystemTest, public ::testing::WithParamInterface<int> {};

TEST_P(Sigkill, AtRandomMomentsLeavesOnlySoundFiles) {
    const int loggers = GetParam();
    const char* env = std::getenv("PELLOMAR_KILLS");
    const int kills = env ? std::max(2, std::atoi(env)) : 20;
    std::optional<OwnTmpfs> card;
    std::vector<std::string> options;
    if (loggers == 2) card.emplace(work(), "size=8m");
    if (card && card->mounted()) options = {"--keep-free", "4M"};
    std::mt19937 random(11);
    SecondLogger other(root());
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        const std::vector<std::string> args =
            paced ? std::vector<std::string>{"--ready"}
                  : std::vector<std::string>{"--baud", "0", "--ready"};
        start_ecusim(args);
        ASSERT_TRUE(wait_until([&] { return fs::exists(link()); }));
        if (loggers == 2) other.start_ecusim(args);
        // Paced, a recording takes about a second to its first samples.
        std::uniform_int_distribution<int> moment_ms(0, paced ? 1500 : 300);
        for (int i = 0; i < kills / 2; ++i) {
            start_logger(link(), options);
            if (loggers == 2) other.start_logger(work(), options);
            const int first = moment_ms(random), second = moment_ms(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(first, second)));
            if (loggers == 2 && second < first) other.kill_logger();
            if (loggers == 1 || second >= first) kill_logger();
            std::this_thread::sleep_for(std::chrono::milliseconds(std::abs(first - second)));
            if (loggers == 2 && second < first) kill_logger();
            if (loggers == 2 && second >= first) other.kill_logger();
        }
        stop_ecusim();
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work())) {
        const std::string name = e.path().filename();
        if (name == ".Pellomar-order") continue;
        EXPECT_TRUE(name.ends_with(".yurnlog")) << name;
        const auto size = fs::file_size(e.path());
        EXPECT_GE(size, 512U) << name;
        EXPECT_EQ(size % 512, 0U) << name;
        EXPECT_EQ(read_file(e.path()).rfind("# Yurn Log Header, 512 byte\n", 0), 0U) << name;
        names.push_back(e.path());
    }
    EXPECT_FALSE(names.empty());
    std::vector<std::string> argv{YURNLOG_BIN, "verify"};
    argv.insert(argv.end(), names.begin(), names.end());
    const RunResult verify = pt::run(argv);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_EQ(count(verify.out, ": OK: "), names.size()) << verify.out;
}

INSTANTIATE_TEST_SUITE_P(, Sigkill, ::testing::Values(1, 2), [](const auto& info) {
    return info.param == 1 ? std::string("OneLogger") : std::string("TwoLoggersOnOneCard");
});

// What was sent home goes first: the recordings that .Pellomar-sent names
// as they are now (the offload's manifest, "NAME SIZE MTIME_NS"), oldest
// first, then the others, each of which is said to have never been sent.
TEST_F(Card, KeepFreeDeletesSentRecordingsBeforeUnsentOnes) {
    OwnTmpfs card(work(), "size=2560k");
    if (!card.mounted()) GTEST_SKIP() << "a small file system of its own needs root";
    const std::vector<std::string> names = {
        "OLDCARD-2026.05.01-10.00.00.yurnlog", "OLDCARD-2026.05.01-11.00.00.yurnlog",
        "OLDCARD-2026.05.01-12.00.00.yurnlog", "OLDCARD-2026.05.01-13.00.00.yurnlog"};
    std::string header = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n";
    header.resize(511, '\0');
    header += '\n';
    std::string manifest;
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<uint8_t> bytes(header.begin(), header.end());
        bytes.resize(600 * 512, static_cast<uint8_t>(i));
        pt::write_file(work() + "/" + names[i], bytes);
        struct stat st {};
        ASSERT_EQ(stat((work() + "/" + names[i]).c_str(), &st), 0);
        const long long mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        // The second and the fourth were sent; the third's line is of an
        // earlier recording of that name (another time).
        if (i == 1 || i == 3)
            manifest +=
                names[i] + " " + std::to_string(st.st_size) + " " + std::to_string(mtime) + "\n";
        if (i == 2)
            manifest += names[i] + " " + std::to_string(st.st_size) + " " +
                        std::to_string(mtime - 1000000000) + "\n";
    }
    const std::string torn = names[0] + " 3072"; // cut short by a power cut
    pt::write_file(work() + "/.Pellomar-sent",
                   std::vector<uint8_t>(manifest.begin(), manifest.end()));
    std::ofstream(work() + "/.Pellomar-sent", std::ios::app) << torn;

    start_ecusim({"--baud", "0", "--ready"});
    start_logger(link(), {"--keep-free", "2M"});
    ASSERT_TRUE(wait_until([&] { return count(logger_err(), "keep-free: deleted ") >= 3; },
                           std::chrono::seconds(60)))
        << logger_err();
    stop_logger();
    const std::regex deleted(
        R"(keep-free: deleted ([^ ]+) \([0-9]+ bytes\), the oldest recording(, which was never sent)?, )");
    std::vector<std::string> order, never;
    const std::string err = logger_err();
    for (std::sregex_iterator m(err.begin(), err.end(), deleted), end; m != end; ++m) {
        order.push_back((*m)[1]);
        if ((*m)[2].matched) never.push_back((*m)[1]);
    }
    ASSERT_GE(order.size(), 3U) << err;
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{names[1], names[3], names[0]}))
        << err;
    // Said of the unsent ones alone (the third included, should it go too).
    std::vector<std::string> unsent;
    for (const std::string& name : order)
        if (name == names[0] || name == names[2]) unsent.push_back(name);
    EXPECT_EQ(never, unsent) << err;
    if (order.size() > 3) {
        EXPECT_EQ(order[3], names[2]) << err;
    }
}

} // namespace
} // namespace systest
