// The built logger and its card: read-only, full when a recording begins,
// filling up during one, and power cuts (SIGKILL) at random moments. A card
// that cannot be written costs a line or two, not one a block, and logging
// resumes once it can be written; whatever is on the card is whole blocks
// that verify.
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
#include <random>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
        // Full for a while: blocks keep failing, and nothing more is said.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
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

// Power cuts at random moments, at the line's pace and unpaced: every file
// on the card is whole blocks, begins with its header and verifies; no
// file is left without one. PELLOMAR_KILLS sets how many (bench/kill_loop.sh
// runs a few hundred).
TEST_F(Card, SigkillAtRandomMomentsLeavesOnlySoundFiles) {
    const char* env = std::getenv("PELLOMAR_KILLS");
    const int kills = env ? std::max(2, std::atoi(env)) : 20;
    std::mt19937 random(11);
    for (const bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        start_ecusim(paced ? std::vector<std::string>{"--ready"}
                           : std::vector<std::string>{"--baud", "0", "--ready"});
        ASSERT_TRUE(wait_until([&] { return fs::exists(link()); }));
        // Paced, a recording takes about a second to its first samples.
        std::uniform_int_distribution<int> moment_ms(0, paced ? 1500 : 300);
        for (int i = 0; i < kills / 2; ++i) {
            start_logger(link());
            std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
            kill_logger();
        }
        stop_ecusim();
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work())) {
        const std::string name = e.path().filename();
        if (name == ".Pellomar-new.tmp") continue; // the next start removes it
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

} // namespace
} // namespace systest
