// crash_states: what a power cut can leave of the logger's recordings.
//
// Each scenario runs the real logger against ecusim with fs_trace preloaded
// and records every operation that changes the card, in order (trace.h).
// From the trace come the states a power cut after any operation can leave
// (states.h), each made as a directory and checked as a user would
// (check.h). A violation names the scenario, the operation after which the
// power went and what was lost. The scenarios with few states come first,
// so that what they leave of the budget goes to those with many.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "check.h"
#include "files.h"
#include "process.h"
#include "states.h"
#include "trace.h"

namespace fs = std::filesystem;
using namespace crash;

namespace {

struct Settings : Rules {
    size_t states = 1000;
    uint32_t seed = 1;
    int jobs = 2;
    std::vector<std::string> only;
};

struct Scenario {
    std::string name;
    std::string what;
    std::vector<std::string> ecusim;
    std::vector<std::string> logger;
    uint64_t card_bytes = 0;
};

// ---------------------------------------------------------------- scenarios
std::vector<Scenario> scenarios() {
    return {
        {"recording",
         "at the line's pace: the header, the pages, samples block by block and their "
         "syncs, the ECU silent for 0.7 s (the recording ends), a new file made and named",
         {"--ready", "--silence", "25:700", "--duration", "7.5"},
         {},
         0},
        {"full-card",
         "unpaced on a card of 24,100 bytes: a short write and ENOSPC during the first "
         "recording, blocks lost, then files that cannot be made",
         {"--ready", "--baud", "0", "--silence", "400:350", "--duration", "1.5"},
         {},
         24100},
        {"keep-free",
         "unpaced on a card of 96 KiB with --keep-free 48K: short recordings, the oldest "
         "deleted as new ones open",
         {"--ready", "--baud", "0", "--silence", "300:350", "--silence", "600:350", "--silence",
          "900:350", "--silence", "1200:350", "--duration", "2.4"},
         {"--keep-free", "48K"},
         96 * 1024},
        {"unpaced",
         "unpaced: about a thousand blocks a second between syncs, two recordings",
         {"--ready", "--baud", "0", "--silence", "4000:400", "--duration", "1.6"},
         {},
         0},
    };
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string start_ecusim(std::unique_ptr<pt::Process>& ecu, const Settings& set,
                         const std::string& dir, std::vector<std::string> args) {
    const std::string link = dir + "/tty";
    std::vector<std::string> argv{set.bin.ecusim, "--link", link};
    argv.insert(argv.end(), args.begin(), args.end());
    ecu = std::make_unique<pt::Process>(
        argv, pt::ProcessOptions{}.output_to(dir + "/ecusim.out", dir + "/ecusim.err"));
    if (!pt::wait_until([&] { return fs::exists(link); }))
        throw std::runtime_error("ecusim made no device: " + pt::read_file(dir + "/ecusim.err"));
    return link;
}

std::vector<Op> record(const Settings& set, const Scenario& sc, const std::string& work) {
    const std::string card = work + "/card", trace = work + "/trace";
    fs::create_directories(card);
    std::unique_ptr<pt::Process> ecu;
    const std::string link = start_ecusim(ecu, set, work, sc.ecusim);
    setenv("LD_PRELOAD", set.bin.trace_lib.c_str(), 1);
    setenv("FS_TRACE_FILE", trace.c_str(), 1);
    setenv("FS_TRACE_DIR", card.c_str(), 1);
    if (sc.card_bytes != 0) setenv("FS_TRACE_CARD_BYTES", std::to_string(sc.card_bytes).c_str(), 1);
    std::vector<std::string> argv{set.bin.pellomar};
    argv.insert(argv.end(), sc.logger.begin(), sc.logger.end());
    argv.push_back(link);
    pt::Process logger(
        argv, pt::ProcessOptions{}.in(card).output_to(work + "/logger.out", work + "/logger.err"));
    for (const char* v : {"LD_PRELOAD", "FS_TRACE_FILE", "FS_TRACE_DIR", "FS_TRACE_CARD_BYTES"})
        unsetenv(v);
    if (!ecu->wait_exit(std::chrono::seconds(60)))
        throw std::runtime_error("scenario " + sc.name + ": ecusim did not end");
    // The device is gone: the logger ends the recording on its own (every
    // file it made is closed); then it is stopped as systemd stops it.
    pt::wait_until(
        [&] {
            const std::string t = pt::read_file(trace);
            return count(t, " create ") + count(t, " tmpfile ") <= count(t, " close ");
        },
        std::chrono::seconds(5));
    logger.send(SIGTERM);
    const auto status = logger.wait_exit();
    if (status != 0)
        throw std::runtime_error("scenario " + sc.name + ": the logger ended with status " +
                                 std::to_string(status.value_or(-1)) + ": " +
                                 pt::read_file(work + "/logger.err"));
    return read_trace(trace);
}

struct Result {
    size_t states = 0, violations = 0, torn = 0;
};

// Checks the states of one worker (every jobs-th from `first`); violations
// go to `report`, one line each.
Result check_states(const Settings& set, const Scenario& sc, const Explored& ex,
                    const std::vector<State>& states, size_t first, const std::string& work,
                    std::ostream& report) {
    Result r;
    fs::create_directories(work);
    std::unique_ptr<pt::Process> ecu;
    std::string link;
    if (set.restart) link = start_ecusim(ecu, set, work, {"--ready", "--baud", "0"});
    Checker checker(set, ex, work);
    for (size_t i = first; i < states.size(); i += static_cast<size_t>(set.jobs)) {
        const State& s = states[i];
        const Dir dir = materialise(ex.ops, ex.points[s.k], s);
        const auto bad = checker.check(s, dir, ecu.get(), link);
        ++r.states;
        if (bad.empty()) continue;
        ++r.violations;
        report << "VIOLATION in scenario " << sc.name << ": " << describe(ex.ops, ex.points[s.k], s)
               << "\n";
        for (const auto& b : bad) report << "    " << b << "\n";
    }
    r.torn = checker.torn();
    return r;
}

Result run_scenario(const Settings& set, const Scenario& sc, size_t budget,
                    const std::string& work) {
    Explored ex;
    ex.ops = record(set, sc, work);
    if (ex.ops.empty()) throw std::runtime_error("scenario " + sc.name + ": no operation traced");
    for (size_t k = 0; k < ex.ops.size(); ++k) ex.points.push_back(crash_point(ex.ops, k));
    // The oldest write, and directory operation, that a power cut can take
    // away: how long before the operation after which the power went.
    int64_t data_age = 0, name_age = 0;
    for (size_t j = 0; j < ex.ops.size(); ++j) {
        const Op& op = ex.ops[j];
        if (!op.is_meta() && op.kind != Kind::Write) continue;
        size_t m = j + 1;
        while (m < ex.ops.size() &&
               !(op.is_meta() ? ex.ops[m].kind == Kind::Dirsync
                              : ex.ops[m].is_file_sync() && ex.ops[m].ino == op.ino))
            ++m;
        (op.is_meta() ? name_age : data_age) =
            std::max(op.is_meta() ? name_age : data_age, ex.ops[m - 1].t - op.t);
    }
    bool all = false;
    long double space = 0;
    const auto states = choose_states(ex, budget, set.seed, &all, &space);
    std::map<Kind, size_t> n;
    for (const auto& op : ex.ops) ++n[op.kind];
    printf("scenario %s: %s\n"
           "  %zu operations (%zu writes, %zu file syncs, %zu directory syncs, %zu renames or "
           "links, %zu unlinks, %zu truncations) in %s; the oldest write a cut can take away "
           "was made %s before it, the oldest directory operation %s\n"
           "  %.3Lg crash states by the rules, %zu distinct ones checked (%s)\n",
           sc.name.c_str(), sc.what.c_str(), ex.ops.size(), n[Kind::Write],
           n[Kind::Fsync] + n[Kind::Fdatasync], n[Kind::Dirsync], n[Kind::Rename] + n[Kind::Link],
           n[Kind::Unlink], n[Kind::Trunc], seconds(ex.ops.back().t).c_str(),
           seconds(data_age).c_str(), seconds(name_age).c_str(), space, states.size(),
           all ? "all of them" : "a seeded sample");
    fflush(stdout);
    std::vector<pid_t> kids;
    for (int j = 0; j < set.jobs; ++j) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string dir = work + "/job" + std::to_string(j);
            std::ofstream report(dir + ".report");
            int code = 0;
            try {
                const Result r =
                    check_states(set, sc, ex, states, static_cast<size_t>(j), dir, report);
                report << "DONE " << r.states << " " << r.violations << " " << r.torn << "\n";
            } catch (const std::exception& e) {
                report << "ERROR " << e.what() << "\n";
                code = 2;
            }
            report.close();
            _exit(code);
        }
        kids.push_back(pid);
    }
    Result total;
    for (size_t j = 0; j < kids.size(); ++j) {
        int status = 0;
        waitpid(kids[j], &status, 0);
        std::ifstream report(work + "/job" + std::to_string(j) + ".report");
        std::string line;
        bool done = false;
        while (std::getline(report, line)) {
            if (line.starts_with("DONE ")) {
                std::istringstream s(line.substr(5));
                Result r;
                s >> r.states >> r.violations >> r.torn;
                total.states += r.states;
                total.violations += r.violations;
                total.torn += r.torn;
                done = true;
            } else if (line.starts_with("ERROR ")) {
                throw std::runtime_error("scenario " + sc.name + ": " + line.substr(6));
            } else {
                printf("%s\n", line.c_str());
            }
        }
        if (!done) throw std::runtime_error("scenario " + sc.name + ": a checker died");
    }
    printf("  %zu states, %zu violations", total.states, total.violations);
    if (total.torn)
        printf(" (%zu with a block torn by the cut at the end, read to it)", total.torn);
    printf("\n");
    fflush(stdout);
    return total;
}

int usage() {
    fputs("usage: crash_states --pellomar P --ecusim E --yurnlog Y --trace-lib L "
          "[--states N]\n"
          "       [--seed S] [--jobs J] [--window-ms MS] [--no-restart] "
          "[--scenario NAME]...\n",
          stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Settings set;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-restart") {
            set.restart = false;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--pellomar")
            set.bin.pellomar = v;
        else if (a == "--ecusim")
            set.bin.ecusim = v;
        else if (a == "--yurnlog")
            set.bin.yurnlog = v;
        else if (a == "--trace-lib")
            set.bin.trace_lib = v;
        else if (a == "--states")
            set.states = std::stoul(v);
        else if (a == "--seed")
            set.seed = static_cast<uint32_t>(std::stoul(v));
        else if (a == "--jobs")
            set.jobs = std::max(1, std::stoi(v));
        else if (a == "--window-ms")
            set.window_ms = std::stoll(v);
        else if (a == "--scenario")
            set.only.push_back(v);
        else
            return usage();
    }
    if (set.bin.pellomar.empty() || set.bin.ecusim.empty() || set.bin.yurnlog.empty() ||
        set.bin.trace_lib.empty())
        return usage();
    // The programs run in the states' directories.
    for (std::string* p :
         {&set.bin.pellomar, &set.bin.ecusim, &set.bin.yurnlog, &set.bin.trace_lib})
        *p = fs::absolute(*p);
    try {
        auto list = scenarios();
        if (!set.only.empty())
            std::erase_if(list, [&](const Scenario& s) {
                return std::find(set.only.begin(), set.only.end(), s.name) == set.only.end();
            });
        if (list.empty()) return usage();
        pt::TempDir work("crash-states");
        Result total;
        for (size_t i = 0; i < list.size(); ++i) {
            const size_t budget = (set.states - total.states) / (list.size() - i);
            const Result r = run_scenario(set, list[i], budget, work.file(list[i].name));
            total.states += r.states;
            total.violations += r.violations;
        }
        printf("%zu crash states, %zu violations\n", total.states, total.violations);
        return total.violations == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "crash_states: %s\n", e.what());
        return 2;
    }
}
