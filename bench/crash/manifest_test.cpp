// Every state a power cut can leave of .Pellomar-sent while
// pellomar-offload appends to it: its whole lines are the lines it was
// given, in order, each naming a recording the far side holds whole, and
// what follows the last of them (a line cut short) counts for nothing. The
// far side is this machine's own rsync, started by a stand-in for ssh
// that runs the far side's command here (no sshd needed); fs_trace records
// what the offload does to the log directory, and the states come from the
// same rules as the logger's (states.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "files.h"
#include "process.h"
#include "states.h"
#include "trace.h"

namespace {

namespace fs = std::filesystem;

void write_recording(const std::string& path, size_t blocks, unsigned seed) {
    std::string bytes = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n";
    bytes.resize(511, '\0');
    bytes += '\n';
    std::mt19937 random(seed);
    for (size_t i = 0; i < blocks * 512; ++i) bytes += static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> split_lines(const std::string& text, std::string* rest) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    *rest = text.substr(start);
    return lines;
}

TEST(Manifest, EveryStateAPowerCutLeavesReadsToItsLastWholeLine) {
    pt::TempDir work("manifest-crash");
    const std::string card = work.file("card"), far = work.file("far"), bin = work.file("bin");
    for (const std::string& d : {card, far, bin}) fs::create_directory(d);
    // ssh [OPTION]... HOST COMMAND...: the command, here.
    std::ofstream(bin + "/ssh")
        << "#!/bin/sh\n"
           "while [ $# -gt 0 ]; do\n"
           "    case $1 in -[Fpiol]) shift 2 ;; -*) shift ;; *) break ;; esac\n"
           "done\n"
           "shift\n"
           "exec sh -c \"$*\"\n";
    fs::permissions(bin + "/ssh", fs::perms::owner_all);
    const std::string path = bin + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);

    // Three runs, with one, two and forty recordings more: appends to a
    // manifest that is new, then to one that is there, the last of them
    // several sectors long (a cut tears it at one).
    std::vector<std::string> names;
    struct Ended {
        size_t ops, lines;
    };
    std::vector<Ended> ended;
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < (run < 2 ? run + 1 : 40); ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "CRASH-2026.05.0%d-10.%02d.00.yurnlog", run + 1, i);
            names.push_back(name);
            write_recording(card + "/" + name, 1, static_cast<unsigned>(names.size()));
        }
        setenv("LD_PRELOAD", FS_TRACE_SO, 1);
        setenv("FS_TRACE_FILE", work.file("trace").c_str(), 1);
        setenv("FS_TRACE_DIR", card.c_str(), 1);
        const pt::RunResult r = pt::run(
            {OFFLOAD_BIN, "--config", "/dev/null", "--dest", "root@localhost:" + far, "--identity",
             "/dev/null", "--known-hosts", "/dev/null", "--state-dir", work.file("state"), card});
        for (const char* v : {"LD_PRELOAD", "FS_TRACE_FILE", "FS_TRACE_DIR"}) unsetenv(v);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // What a run that has ended sent is on the card for good.
        ended.push_back({crash::read_trace(work.file("trace")).size(), names.size()});
    }
    std::string rest;
    const std::vector<std::string> final_lines =
        split_lines(pt::read_file(card + "/.Pellomar-sent"), &rest);
    ASSERT_EQ(final_lines.size(), names.size());
    ASSERT_EQ(rest, "");

    crash::Explored ex;
    ex.ops = crash::read_trace(work.file("trace"));
    ASSERT_FALSE(ex.ops.empty());
    for (size_t k = 0; k < ex.ops.size(); ++k) ex.points.push_back(crash::crash_point(ex.ops, k));
    // The lines a sync had put on the card by each operation: a cut keeps them.
    std::vector<size_t> synced(ex.ops.size());
    uint64_t manifest = 0;
    size_t written = 0, kept = 0;
    for (size_t k = 0; k < ex.ops.size(); ++k) {
        const crash::Op& op = ex.ops[k];
        if (op.kind == crash::Kind::Create && op.name == ".Pellomar-sent") manifest = op.ino;
        if (op.ino == manifest && op.kind == crash::Kind::Write)
            written += static_cast<size_t>(std::count(op.data.begin(), op.data.end(), '\n'));
        if (op.ino == manifest && op.is_file_sync()) kept = written;
        synced[k] = kept;
        for (const Ended& e : ended)
            if (k + 1 >= e.ops) synced[k] = std::max(synced[k], e.lines);
    }
    ASSERT_NE(manifest, 0U) << "the manifest's creation was not traced";
    bool all = false;
    long double space = 0;
    auto states = crash::choose_states(ex, 5000, 1, &all, &space);
    EXPECT_TRUE(all) << "more states than checked: " << static_cast<double>(space);
    // Those are the distinct ones; the least a cut after each operation
    // leaves is added for each, since what must be kept grows with time.
    for (const crash::CrashPoint& c : ex.points) {
        crash::State least;
        least.k = c.k;
        least.meta = c.meta_durable;
        for (const crash::FileChoice& f : c.files) {
            least.data.push_back(f.durable);
            least.tear.push_back(0);
        }
        states.push_back(least);
    }
    const std::regex line(R"(CRASH-[0-9.-]+\.yurnlog [0-9]+ [0-9]+)");
    size_t cut_short = 0;
    for (const crash::State& s : states) {
        const crash::Dir dir = crash::materialise(ex.ops, ex.points[s.k], s);
        const auto it = dir.find(".Pellomar-sent");
        if (it == dir.end()) continue;
        const std::vector<std::string> lines = split_lines(it->second, &rest);
        const std::string where = crash::describe(ex.ops, ex.points[s.k], s);
        ASSERT_LE(lines.size(), final_lines.size()) << where;
        EXPECT_GE(lines.size(), synced[s.k]) << where << ": synced lines lost";
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], final_lines[i]) << where;
            EXPECT_TRUE(std::regex_match(lines[i], line)) << where;
        }
        // A line cut short: the start of the next one, or a sector's zeros.
        if (!rest.empty()) {
            ++cut_short;
            const std::string next =
                lines.size() < final_lines.size() ? final_lines[lines.size()] : "";
            EXPECT_TRUE(next.starts_with(rest) || rest.find_first_not_of('\0') == std::string::npos)
                << where << ": " << rest;
        }
    }
    std::cout << states.size() << " states, " << cut_short << " with a line cut short\n";
}

} // namespace
