// Tests of what the inspector tells about its own work, through the built
// binary, at the process's edge: output that could not be written, outputs
// that would replace an input, a symbolic link or a file the command did not
// make, input that can be read only once, a file cut shorter while several
// threads read it, and names and cells that must not act on a terminal or a
// spreadsheet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fixtures.h"

namespace yurnlog::testing {
namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A log of `samples` samples, 50 ms apart.
std::vector<uint8_t> log_of(std::size_t samples) {
    fixtures::LogBuilder log;
    fixtures::add_config_pages(log);
    for (std::size_t i = 0; i < samples; ++i)
        log.sample(static_cast<int32_t>(i * 50), sample_bytes(i));
    log.finish();
    return log.bytes();
}

// yurnlog with these arguments, started by a bash script that gets it as
// "$@" (through the cross build's emulator, if any).
RunResult run_in_bash(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{YURNLOG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return pt::run(pt::through({"/bin/bash", "-c", script, "bash"}, argv));
}

class Outcomes : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(good, good_log());
        write_text(def, "sample_size = 75\n"
                        "[[channel]]\nname = \"a\"\noffset = 1\ntype = \"u8\"\n"
                        "[[channel]]\nname = \"b\"\noffset = 2\ntype = \"u8\"\n");
    }

    TempDir dir;
    std::string good = dir.file("good.yurnlog");
    std::string def = dir.file("def.toml");
};

TEST_F(Outcomes, EveryCommandFailsWhenItsOutputCannotBeWritten) {
    const std::vector<std::vector<std::string>> commands = {
        {"verify", good},
        {"dump", good},
        {"info", good},
        {"info", "--json", good},
        {"table", "--channels", def, "--x", "a", "--y", "b", "--z", "a", good},
        {"csv", good},
        {"--help"},
        {"verify", "--help"},
    };
    struct Output {
        const char* what;
        const char* script;
        int error;
    };
    const Output outputs[] = {
        {"a full card", R"(exec "$@" > /dev/full)", ENOSPC},
        {"a closed descriptor", R"(exec "$@" >&-)", EBADF},
        // The reader is gone before the first write.
        {"a pipe without reader, SIGPIPE ignored",
         R"(trap '' PIPE; exec {w}> >(exit 0); wait $!; exec "$@" >&$w)", EPIPE},
    };
    for (const Output& o : outputs) {
        for (const auto& args : commands) {
            const auto r = run_in_bash(o.script, args);
            std::string what = o.what;
            for (const std::string& arg : args) what += " " + arg;
            EXPECT_EQ(r.status, 2) << what;
            EXPECT_TRUE(r.err.ends_with(
                "yurnlog: write error: " + std::string(std::strerror(o.error)) + "\n"))
                << what << ": " << r.err;
        }
    }
}

TEST_F(Outcomes, NoOutputReplacesAnInputALinkOrAFileItDidNotMake) {
    const std::string out = dir.file("out");
    const std::string in = dir.file("in");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(in.c_str(), 0755), 0);
    const std::string victim = dir.file("victim.txt");
    write_text(victim, "keep me\n");
    const std::vector<uint8_t> log = good_log();
    // out/a.csv is a log given as input, and also where in/a.yurnlog's
    // table would go.
    const std::string log_named_csv = out + "/a.csv";
    write_file(log_named_csv, log);
    write_file(in + "/a.yurnlog", log);
    struct Case {
        const char* what;
        std::string place; // the name an output would take
        bool link;         // a symbolic link to the victim there, else a file "old"
        std::vector<std::string> args;
        int status;
        std::string err;   // "" for none
        std::string holds; // what `place` holds afterwards
    };
    const std::string csv = "csv";
    const std::string ch = "--channels";
    const std::vector<Case> cases = {
        {"an input among the outputs",
         "",
         false,
         {csv, ch, def, "--out-dir", out, log_named_csv, in + "/a.yurnlog"},
         2,
         "yurnlog csv: " + out + "/a.csv: is a log given; not overwriting it\n",
         std::string(log.begin(), log.end())},
        {"a file in --out-dir",
         out + "/good.csv",
         false,
         {csv, ch, def, "--out-dir", out, good},
         2,
         "yurnlog csv: " + out + "/good.csv: exists; not replacing it (--force replaces it)\n",
         "old"},
        {"a link in --out-dir, --force",
         out + "/good.csv",
         true,
         {csv, ch, def, "--force", "--out-dir", out, good},
         2,
         "yurnlog csv: " + out + "/good.csv: is a symbolic link; not replacing it\n",
         "keep me\n"},
        {"a link as --out",
         dir.file("link.csv"),
         true,
         {csv, "--out", dir.file("link.csv"), good},
         2,
         "yurnlog csv: " + dir.file("link.csv") + ": is a symbolic link; not replacing it\n",
         "keep me\n"},
        {"a file in --out-dir, --force",
         out + "/good.csv",
         false,
         {csv, ch, def, "--force", "--out-dir", out, good},
         0,
         "",
         ""},
    };
    for (const Case& c : cases) {
        if (!c.place.empty()) {
            ::unlink(c.place.c_str());
            if (c.link)
                ASSERT_EQ(::symlink(victim.c_str(), c.place.c_str()), 0);
            else
                write_text(c.place, "old");
        }
        const auto r = run_yurnlog(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << c.what;
        const std::string place = c.place.empty() ? log_named_csv : c.place;
        if (!c.holds.empty()) {
            EXPECT_EQ(read_file(place), c.holds) << c.what;
        }
        EXPECT_EQ(read_file(victim), "keep me\n") << c.what;
    }
    EXPECT_TRUE(read_file(out + "/good.csv").starts_with("time (s),a,b\n"));
    // A refused run writes nothing at all.
    EXPECT_EQ(read_file(out + "/a.csv.csv"), "");
    EXPECT_EQ(read_bytes(log_named_csv), log);
}

// A card that fills up while the output is written leaves no cut file under
// the output's name, and nothing aside either.
TEST_F(Outcomes, AFullCardLeavesNoCutOutput) {
    const std::string card = dir.file("card");
    ASSERT_EQ(::mkdir(card.c_str(), 0755), 0);
    const RunResult mount = pt::run({"/bin/mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", card});
    if (mount.status != 0)
        GTEST_SKIP() << "no small tmpfs to fill (the test needs root): " << mount.err;
    const std::string big = dir.file("big.yurnlog");
    write_file(big, log_of(10000)); // tables of 120 kB and more
    const std::vector<std::vector<std::string>> commands = {
        {"csv", "--out", card + "/big.csv", big},
        {"csv", "--channels", def, "--out-dir", card, big},
        {"report", "--channels", def, "-o", card + "/big.html", big},
    };
    auto files_on_card = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(card))
            names.push_back(e.path().filename().string());
        return names;
    };
    for (const auto& args : commands) {
        const auto r = run_yurnlog(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("write error: No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(files_on_card(), std::vector<std::string>{}) << args[0] << " " << args[1];
    }
    pt::run({"/bin/umount", "--lazy", card});
}

// csv reads its input once: a FIFO or a pipe gives the same table as the file.
TEST_F(Outcomes, CsvReadsAFifoOrAPipeOnce) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::vector<uint8_t> log = good_log();
    for (const bool channels : {false, true}) {
        std::vector<std::string> options;
        if (channels) options = {"--channels", def};
        auto args = [&](const std::string& file) {
            std::vector<std::string> a{YURNLOG_BIN, "csv"};
            a.insert(a.end(), options.begin(), options.end());
            a.push_back(file);
            return a;
        };
        const RunResult from_file = pt::run(args(good));
        ASSERT_EQ(from_file.status, 0) << from_file.err;
        for (const bool named : {true, false}) {
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            pt::Process p(args(named ? fifo : "/dev/stdin"),
                          pt::ProcessOptions().input(named ? -1 : fds[0]));
            ::close(fds[0]);
            std::thread writer([&] {
                const int fd = named ? ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC) : fds[1];
                if (fd >= 0) {
                    (void)!::write(fd, log.data(), log.size());
                    ::close(fd);
                }
                if (named) ::close(fds[1]);
            });
            const RunResult r = p.finish();
            // A reader that never opened the FIFO would leave the writer waiting.
            const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            ::close(unblock);
            const std::string what =
                std::string(named ? "FIFO" : "pipe") + (channels ? ", channels" : ", bytes");
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.out, from_file.out) << what;
        }
    }
}

// A file cut shorter while several threads walk it: one line says so,
// written whole by one of them.
TEST_F(Outcomes, AFileCutWhileThreadsReadItGetsOneMessage) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2)
        GTEST_SKIP() << "one core: the file is read on one thread";
    // 64 MiB of sound blocks: a walk of several threads (one per 8 MiB).
    const std::vector<uint8_t> small = good_log();
    std::vector<uint8_t> log(small.begin(), small.begin() + 4 * BLOCK_SIZE);
    while (log.size() < (64U << 20))
        log.insert(log.end(), small.begin() + 4 * BLOCK_SIZE, small.begin() + 6 * BLOCK_SIZE);
    const std::string file = dir.file("victim.yurnlog");
    auto mappings = [&](pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        std::size_t n = 0;
        for (std::string line; std::getline(maps, line);)
            if (line.ends_with(file)) ++n;
        return n;
    };
    auto state = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    };
    // Stopped while each thread has its part of the file mapped, the file
    // is cut, and the threads go on together, each to meet the cut. A walk
    // that ends before it is stopped is tried again; three that are
    // stopped must each give one whole line.
    const auto threads = static_cast<std::size_t>(std::min(CPU_COUNT(&set), 8));
    int cut = 0;
    for (int attempt = 0; attempt < 10 && cut < 3; ++attempt) {
        write_file(file, log);
        pt::Process p({YURNLOG_BIN, "verify", file});
        bool stopped = false;
        while (p.running()) {
            if (mappings(p.pid()) >= threads) {
                p.send(SIGSTOP);
                stopped = pt::wait_until([&] { return state(p.pid()) == 'T' || !p.running(); }) &&
                          p.running();
                break;
            }
        }
        if (!stopped) continue;
        ++cut;
        ASSERT_EQ(::truncate(file.c_str(), BLOCK_SIZE), 0);
        p.send(SIGCONT);
        const RunResult r = p.finish();
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "yurnlog: " + file + ": the file was cut shorter while it was read\n");
    }
    if (cut == 0) GTEST_SKIP() << "every walk ended before it could be stopped";
}

TEST_F(Outcomes, NamesAndCellsCannotAct) {
    // A file name with a line feed and an ESC in it is shown escaped.
    const std::string odd = dir.file("a\nb\x1b[2J.yurnlog");
    write_file(odd, good_log());
    const std::string shown = dir.file("a\\x0ab\\x1b[2J.yurnlog");
    const auto verify = run_yurnlog({"verify", odd});
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(verify.out.starts_with(shown + ": OK: ")) << verify.out;
    const auto info = run_yurnlog({"info", odd});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(info.out.starts_with(shown + "\n")) << info.out;

    // The table's first cell begins with the Y channel's heading.
    write_text(def, "sample_size = 75\n"
                    "[[channel]]\nname = \"=1+1\"\noffset = 1\ntype = \"u8\"\n"
                    "[[channel]]\nname = \"b\"\noffset = 2\ntype = \"u8\"\n");
    const auto table =
        run_yurnlog({"table", "--channels", def, "--x", "b", "--y", "=1+1", "--z", "b", good});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(table.out.starts_with("'=1+1 \\ b: mean b,")) << table.out;
}

} // namespace
} // namespace yurnlog::testing
