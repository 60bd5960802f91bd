// Drives the built ecusim binary from the other end of its pseudo-terminal,
// as the logger would: the receiver-mode string, identity, pages, samples,
// faults, a hang-up with its link re-pointed, the stats file and the exit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "content.h"
#include "files.h"
#include "frame.h"
#include "frames.h"
#include "process.h"

namespace ecusim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr auto GENEROUS = std::chrono::seconds(10);

int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

using pt::read_file;
using pt::TempDir;

// The ecusim process, its stdout read line by line, its stderr in a file.
class Ecusim {
  public:
    Ecusim(const std::string& dir, std::vector<std::string> args)
        : stderr_path(dir + "/stderr"), process_(argv_of(std::move(args)), options(stderr_path)) {}

    // The next line on stdout, or "" when none came in time.
    std::string line() { return process_.line(GENEROUS); }
    // Waits for the exit and returns the status, or -1 when it did not end in time.
    int wait_exit() { return process_.wait_exit(GENEROUS).value_or(-1); }
    int terminate() {
        process_.send(SIGTERM);
        return wait_exit();
    }

    const std::string stderr_path;

  private:
    static std::vector<std::string> argv_of(std::vector<std::string> args) {
        args.insert(args.begin(), ECUSIM_BINARY);
        return args;
    }
    static pt::ProcessOptions options(const std::string& err) {
        pt::ProcessOptions o;
        o.err_file = err;
        return o;
    }
    pt::Process process_;
};

// The logger's end of the line.
class Line {
  public:
    explicit Line(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd_, 0) << path << ": " << strerror(errno);
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Line() { close(fd_); }

    void send_raw(std::string_view bytes) {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
            << strerror(errno);
    }
    void send(const Bytes& body) {
        const Bytes f = pt::encode_frame(body);
        send_raw(std::string_view(reinterpret_cast<const char*>(f.data()), f.size()));
    }

    struct Reply {
        RxEvent event = RxEvent::None; // None: nothing complete in time
        Bytes body;
    };
    // The next frame, or None after `wait` without one.
    Reply receive(milliseconds wait = milliseconds(2000)) {
        const auto deadline = Clock::now() + wait;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const int r = poll(&p, 1, ms_until(deadline));
            if (r <= 0 || !(p.revents & POLLIN)) return {};
            uint8_t buf[512];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            for (ssize_t i = 0; i < n; ++i) {
                const RxEvent e = rx_.feed(buf[i]);
                if (e == RxEvent::Good) return {e, Bytes(rx_.body().begin(), rx_.body().end())};
                if (e == RxEvent::Bad) return {e, {}};
            }
        }
    }
    // Every byte, unframed, from the first (awaited for up to `first`) until
    // the line has been quiet for `quiet`.
    Bytes raw_until_quiet(milliseconds quiet, milliseconds first = GENEROUS) {
        Bytes got;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const auto wait = got.empty() ? first : quiet;
            if (poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN))
                return got;
            uint8_t buf[512];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return got;
            got.insert(got.end(), buf, buf + n);
        }
    }
    Reply exchange(const Bytes& body, milliseconds wait = milliseconds(2000)) {
        send(body);
        return receive(wait);
    }
    // Whether the device hangs up before the deadline, while we keep asking
    // for samples the way the logger does.
    bool hangs_up(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            const Bytes f = pt::encode_frame(Bytes{0xA0});
            if (write(fd_, f.data(), f.size()) < 0 && errno == EIO) return true;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) < 0) return false;
            if (p.revents & (POLLHUP | POLLERR)) return true;
            uint8_t buf[64];
            if (read(fd_, buf, sizeof buf) < 0 && errno == EIO) return true;
        }
        return false;
    }

  private:
    int fd_ = -1;
    Receiver rx_{true};
};

uint32_t seq_of(const Bytes& body) {
    EXPECT_GE(body.size(), 4U);
    return (uint32_t{body[0]} << 24) | (uint32_t{body[1]} << 16) | (uint32_t{body[2]} << 8) |
           body[3];
}

const Bytes RT{0xA0};
const std::string_view MODE = MODE_STRING;

TEST(EcusimBinary, AnswersLikeAnEcuAndCountsWhatItDid) {
    TempDir dir;
    const std::string stats = dir.file("stats.json");
    Ecusim sim(dir.path(), {"--stats", stats, "--bad-check", "rt:2", "--serial", "SN\\x2F..\\n",
                            "--page-size", "14:5", "--seed", "3"});
    const std::string device = sim.line();
    ASSERT_TRUE(device.starts_with("/dev/pts/")) << device;
    Line line(device);

    // Text mode: frames go unanswered within the logger's 200 ms.
    EXPECT_EQ(line.exchange(RT, milliseconds(200)).event, RxEvent::None);
    line.send_raw(MODE);

    auto serial = line.exchange({3, 0xF2});
    ASSERT_EQ(serial.event, RxEvent::Good);
    EXPECT_EQ(Bytes(serial.body.begin(), serial.body.end() - 2),
              Bytes({'S', 'N', '/', '.', '.', '\n', 0, 0, 0, 0, 0, 0, 0}));
    for (Bytes request : {Bytes{2, 0xF2}, Bytes{5, 0xF2}, Bytes{4, 0xF2}})
        EXPECT_EQ(line.exchange(request).event, RxEvent::Good);
    const auto page = line.exchange({0xFF, 14, 0xF4});
    EXPECT_EQ(page.body, config_page_body(14, 5));
    const Bytes page_wire = pt::encode_frame(config_page_body(14, 5));
    EXPECT_EQ(line.exchange({0x0C, 0xF5}).body, eeprom_page_body(12));

    // The second realtime reply has a bad check; its retry brings the same
    // sample, so the numbers run on without a gap.
    const auto t0 = Clock::now();
    const auto first = line.exchange(RT);
    const auto exchange_time = Clock::now() - t0;
    ASSERT_EQ(first.event, RxEvent::Good);
    EXPECT_EQ(first.body, sample_body(3, 0, DEFAULT_RT_SIZE));
    EXPECT_GE(exchange_time, milliseconds(40)) << "4 + 79 bytes at 19200 baud take 43 ms";
    EXPECT_EQ(line.exchange(RT).event, RxEvent::Bad);
    line.send({0x99}); // unknown: no reply, but counted
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        const auto s = line.exchange(RT);
        ASSERT_EQ(s.event, RxEvent::Good);
        EXPECT_EQ(seq_of(s.body), seq);
    }

    EXPECT_EQ(sim.terminate(), 0);
    const std::string json = read_file(stats);
    for (const char* part :
         {"\"mode\": \"frame\"", "\"mode_strings\": 1", "\"serial\": 1", "\"page\": 1",
          "\"eeprom\": 1", "\"rt\": 5", "\"unknown\": 1", "\"14\": 1", "\"replies\": 11",
          "\"bad_check\": 1", "\"samples_sent\": 4", "\"first_sample\": 0", "\"last_sample\": 3",
          "\"hangups\": 0", "\"bad_frames\": 0"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in\n" << json;
    EXPECT_NE(read_file(sim.stderr_path).find("samples sent 4 (sequence 0 to 3)"),
              std::string::npos);
    // Line bytes by command: five realtime requests of 4 bytes (A0, its
    // check, the end flag), and the one 14-page reply.
    const auto in_section = [&](const std::string& section, const std::string& part) {
        const size_t at = json.find("\"" + section + "\": {");
        return at != std::string::npos && json.find(part, at) < json.find('}', at);
    };
    EXPECT_TRUE(in_section("request_bytes", "\"rt\": 20")) << json;
    EXPECT_TRUE(in_section("reply_bytes", "\"page\": " + std::to_string(page_wire.size()))) << json;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The lines the logger must not be fooled by: one that hears itself, junk
// after an end flag, and an ECU that stalls and then answers every request
// it queued meanwhile, back to back and in order.
TEST(EcusimBinary, EchoesTrailsJunkAndAnswersQueuedRequestsAfterAStall) {
    TempDir dir;
    const std::string stats = dir.path() + "/stats.json";
    Ecusim sim(dir.path(), {"--ready", "--baud", "0", "--echo", "--trail-junk", "rt:1", "--stall",
                            "2:1000", "--stats", stats});
    Line line(sim.line());
    const Bytes request = encode_frame(RT);
    const Bytes junk = {'J', 'U', 'N', 'K'};
    auto sample = [](uint32_t seq) { return encode_frame(sample_body(1, seq, DEFAULT_RT_SIZE)); };
    const milliseconds quiet(100);

    line.send(RT);
    EXPECT_EQ(line.raw_until_quiet(quiet), cat({request, sample(0), junk}));
    // The junk left the reply whole: it used up its number.
    line.send(RT);
    EXPECT_EQ(line.raw_until_quiet(quiet), cat({request, sample(1)}));

    // Stalled after the second sample: three requests wait in the line,
    // unheard, then come back with their answers, in order.
    for (int i = 0; i < 3; ++i) line.send(RT);
    const milliseconds within(300); // of the 1000 that began with the second reply
    Bytes late = line.raw_until_quiet(quiet, within);
    EXPECT_TRUE(late.empty()) << "answered within the stall";
    const Bytes rest = line.raw_until_quiet(quiet);
    late.insert(late.end(), rest.begin(), rest.end());
    EXPECT_EQ(late, cat({request, request, request, sample(2), sample(3), sample(4)}));

    EXPECT_EQ(sim.terminate(), 0);
    const std::string json = read_file(stats);
    for (const char* part : {"\"trail_junk\": 1", "\"stall\": 1", "\"samples_sent\": 5"})
        EXPECT_NE(json.find(part), std::string::npos) << part << " in\n" << json;
}

TEST(EcusimBinary, HangsUpAndComesBackOnANewDeviceBehindItsLink) {
    TempDir dir;
    const std::string link = dir.file("ttyECU");
    const std::string stats = dir.file("stats.json");
    Ecusim sim(dir.path(),
               {"--ready", "--baud", "0", "--link", link, "--hangup", "2:100", "--stats", stats});
    const std::string first_device = sim.line();
    ASSERT_FALSE(first_device.empty());
    {
        Line line(link);
        EXPECT_EQ(seq_of(line.exchange(RT).body), 0U);
        EXPECT_EQ(seq_of(line.exchange(RT).body), 1U);
        EXPECT_TRUE(line.hangs_up(Clock::now() + GENEROUS)) << "the logger's side sees the hang-up";
    }
    const std::string second_device = sim.line();
    ASSERT_TRUE(second_device.starts_with("/dev/pts/")) << second_device;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), second_device);
    {
        Line line(link);
        // The ECU kept its mode: only the adapter went away.
        const auto s = line.exchange(RT);
        ASSERT_EQ(s.event, RxEvent::Good);
        EXPECT_EQ(seq_of(s.body), 2U);
    }
    EXPECT_EQ(sim.terminate(), 0);
    const std::string json = read_file(stats);
    EXPECT_NE(json.find("\"devices\": [\"" + first_device + "\", \"" + second_device + "\"]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"hangups\": 1"), std::string::npos) << json;
    EXPECT_EQ(access(link.c_str(), F_OK), -1) << "the link goes with the device";
}

TEST(EcusimBinary, FallsSilentThenEndsAfterItsSamples) {
    TempDir dir;
    Ecusim sim(dir.path(), {"--ready", "--baud", "0", "--silence", "1:300", "--samples", "2"});
    Line line(sim.line());
    // The silence starts when the first reply has gone out, so after this
    // clock starts and before the reply is in: measured from here, the gap
    // holds the whole silence on a machine of any speed.
    const auto silent_from = Clock::now();
    ASSERT_EQ(line.exchange(RT).event, RxEvent::Good);
    // Ask as the logger does until the ECU answers again.
    Line::Reply again;
    while (again.event == RxEvent::None && Clock::now() - silent_from < GENEROUS)
        again = line.exchange(RT, milliseconds(50));
    EXPECT_GE(Clock::now() - silent_from, milliseconds(300));
    ASSERT_EQ(again.event, RxEvent::Good);
    EXPECT_EQ(seq_of(again.body), 1U);
    EXPECT_EQ(sim.wait_exit(), 0) << "ends by itself after --samples 2";
    EXPECT_NE(read_file(sim.stderr_path).find("silence 1"), std::string::npos);
}

} // namespace
} // namespace ecusim
