// The live view of a drive: yurnlog follow and yurnlog watch beside the
// built logger and the simulated ECU, each read as a user reads it: the
// lines follow prints, the screen watch draws in a terminal of tmux.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pellomar_test_launcher.h"
#include "system_support.h"

namespace systest {
namespace {

using Live = SystemTest;
using pt::run;

// The lines of a program's output, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

TEST_F(Live, FollowPrintsEverySampleOnceInOrderAcrossADropout) {
    // The ECU falls silent after sample 40 long enough for the logger to
    // close its recording and start another, and for good after sample 80.
    start_ecusim({"--baud", "0", "--ready", "--trace", "--silence", "40:1500", "--silence", "80"});
    // Started on the empty folder: the recordings appear while it runs.
    pt::Process follow({YURNLOG_BIN, "follow", "--from-start", work()});
    start_logger(link());

    // The first recording given as a file: followed alone, it ends by itself
    // once the second has begun.
    ASSERT_TRUE(wait_until([&] { return !logs().empty(); }));
    const std::string first = logs()[0];
    pt::Process json({YURNLOG_BIN, "follow", "--json", "--from-start", work() + "/" + first});

    ASSERT_TRUE(wait_idle_after_silence(80));
    const std::vector<std::string> names = recordings();
    ASSERT_EQ(names.size(), 2U);
    ASSERT_EQ(names[0], first);

    // What csv gives afterwards, each recording under its name.
    std::vector<std::string> expected;
    std::vector<Sample> samples;
    for (const std::string& name : names) {
        const LogFile log = inspect(name);
        expect_ecusim_samples(log.samples, static_cast<uint32_t>(samples.size()));
        samples.insert(samples.end(), log.samples.begin(), log.samples.end());
        const RunResult csv = run({YURNLOG_BIN, "csv", work() + "/" + name});
        ASSERT_EQ(csv.status, 0) << csv.err;
        expected.push_back("# recording " + name);
        for (const std::string& l : lines_of(csv.out)) expected.push_back(l);
    }
    ASSERT_EQ(samples.size(), 80U);

    std::vector<std::string> got;
    while (got.size() < expected.size()) {
        const std::string l = follow.line();
        if (l.empty()) break;
        got.push_back(l);
    }
    EXPECT_EQ(got, expected);
    follow.send(SIGINT);
    EXPECT_EQ(follow.wait_exit(), 128 + SIGINT);
    const RunResult rest = follow.finish();
    EXPECT_EQ(rest.out, "") << "more lines than samples";
    EXPECT_EQ(rest.err, "");

    const RunResult file = json.finish();
    EXPECT_EQ(file.status, 0) << file.err;
    const std::vector<std::string> objects = lines_of(file.out);
    ASSERT_EQ(objects.size(), 41U) << file.out;
    const auto head = nlohmann::json::parse(objects[0]);
    EXPECT_EQ(head["class"], "recording");
    EXPECT_EQ(head["name"], first);
    EXPECT_EQ(head["serial"], "ECUSIM-0001");
    for (std::size_t i = 0; i < 40; ++i) {
        const auto s = nlohmann::json::parse(objects[i + 1]);
        EXPECT_EQ(s["class"], "sample");
        EXPECT_EQ(s["recording"], first);
        EXPECT_EQ(s["time_ms"], samples[i].timestamp_ms) << i;
        std::string hex;
        for (const uint8_t b : samples[i].bytes) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(s["bytes"], hex) << i;
    }
    stop_logger();
    stop_ecusim();
}

// A tmux server of the test's own, on its own socket, ended with the test.
class Tmux {
  public:
    Tmux(std::string program, std::string socket)
        : program_(std::move(program)), socket_(std::move(socket)) {}
    ~Tmux() { (void)tmux({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
    RunResult tmux(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{program_, "-S", socket_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        return pt::run(argv);
    }
    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "w"}).out; }

  private:
    std::string program_;
    std::string socket_;
};

std::string quoted(const std::string& word) {
    std::string q = "'";
    for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

TEST_F(Live, WatchShowsTheValuesAndGivesTheTerminalBackOnSigterm) {
    std::string program = run({"/bin/sh", "-c", "command -v tmux"}).out;
    if (program.empty()) GTEST_SKIP() << "no tmux on this machine";
    program.pop_back();
    start_ecusim({"--baud", "0", "--ready", "--trace", "--silence", "30"});
    start_logger(link());
    ASSERT_TRUE(wait_idle_after_silence(30));
    const std::vector<std::string> names = logs();
    ASSERT_EQ(names.size(), 1U);
    const std::string channels = std::string(PELLOMAR_SOURCE_DIR) + "/channels/ecusim.toml";
    // The last sample's values as csv writes them, to be found on the screen.
    const RunResult csv =
        run({YURNLOG_BIN, "csv", "--channels", channels, work() + "/" + names[0]});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const std::vector<std::string> rows = lines_of(csv.out);
    const std::vector<std::string> headings = pt::split(rows.front(), ',');
    const std::vector<std::string> last = pt::split(rows.back(), ',');
    ASSERT_EQ(headings[1], "sample");
    ASSERT_EQ(headings[2], "rpm (RPM)");

    // The shell records the terminal's modes before and after.
    std::string command;
    for (const std::string& w :
         pellomar_launch_argv({YURNLOG_BIN, "watch", "--channels", channels, work()}))
        command += quoted(w) + " ";
    const std::string aux = work() + "/../watch";
    ASSERT_EQ(::mkdir(aux.c_str(), 0755), 0);
    const std::string script = "stty -g >" + aux + "/before; " + command + "; echo $? >" + aux +
                               "/status; stty -g >" + aux + "/after; exec sleep 600";
    Tmux tmux(program, aux + "/tmux.sock");
    ASSERT_EQ(tmux.tmux({"new-session", "-d", "-s", "w", "-x", "120", "-y", "40", script}).status,
              0);
    std::string screen;
    auto shows = [&](const std::vector<std::string>& texts) {
        return wait_until([&] {
            screen = tmux.screen();
            for (const std::string& t : texts)
                if (screen.find(t) == std::string::npos) return false;
            return true;
        });
    };
    // The sample counter's and the rpm's row: name, value, unit.
    ASSERT_TRUE(shows({names[0], "ECU silent for", "ECUSIM-0001"})) << screen;
    ASSERT_TRUE(shows({" " + last[1] + " ", " " + last[2] + " RPM"})) << screen;
    EXPECT_EQ(tmux.tmux({"display", "-p", "-t", "w", "#{alternate_on}"}).out, "1\n");

    // A narrower terminal: the dashboard is drawn again within it.
    ASSERT_EQ(tmux.tmux({"resize-window", "-t", "w", "-x", "70"}).status, 0);
    ASSERT_TRUE(wait_until([&] {
        screen = tmux.screen();
        for (const std::string& l : lines_of(screen))
            if (l.size() > 70) return false;
        return screen.find(" " + last[2] + " RPM") != std::string::npos;
    })) << screen;

    // watch is the shell's child.
    std::string shell = tmux.tmux({"display", "-p", "-t", "w", "#{pane_pid}"}).out;
    shell.pop_back();
    const std::string children = read_file("/proc/" + shell + "/task/" + shell + "/children");
    const pid_t watch = std::stoi(children);
    ASSERT_GT(watch, 0);
    ASSERT_EQ(::kill(watch, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !read_file(aux + "/after").empty(); }));
    EXPECT_EQ(read_file(aux + "/status"), std::to_string(128 + SIGTERM) + "\n");
    EXPECT_EQ(read_file(aux + "/after"), read_file(aux + "/before"));
    EXPECT_EQ(tmux.tmux({"display", "-p", "-t", "w", "#{alternate_on}"}).out, "0\n");
    stop_logger();
    stop_ecusim();
}

} // namespace
} // namespace systest
