// Resetting the logger's static state between tests, and the link fixture.
#include "logger_fixture.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "board/logger_main.h"
#include "board/serial_device.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "sys.h"

namespace pt {

void reset_logger_state(int ecu_fd) {
    logger_reset_all();
    logger_settings_reset_all();
    fd1 = ecu_fd;
    comm_init();
    // A test starts on a line it knows to be quiet; the ones about a line in
    // doubt say so.
    link_state.comm_line_in_doubt = false;
}

Bytes ring_contents(const ringbuf& rb) {
    Bytes out;
    for (uint16_t i = 0; i < rb.count; ++i) out.push_back(rb.data[(rb.read_idx + i) % rb.size]);
    return out;
}

Bytes receiver_ring() {
    return ring_contents(triggerframe.ring);
}

void feed_receiver(const Bytes& wire) {
    for (uint8_t b : wire) triggerframe_process_inc(b);
}

std::string retry_messages(const char* tag, int n) {
    std::string s;
    for (int i = 1; i <= n; ++i)
        s += std::string(tag) + " CRC ERROR, retrying; cnt " + std::to_string(i) + "\n\r";
    return s;
}

// The link's writes, each waited on until the scripted ECU has read it and
// put its reply (if any) on the line: the logger's reply timer starts after
// its request is written, so a reply is then never late because a busy
// machine was slow to wake the ECU's thread. Steps with gaps still play out
// while the logger waits.
namespace {
ScriptedEcu* answering_ecu = nullptr;
uint64_t written_to_ecu = 0;

ssize_t write_and_await_the_ecu(int fd, const void* buf, size_t len) {
    const ssize_t n = ::write(fd, buf, len);
    if (n > 0 && answering_ecu != nullptr) {
        written_to_ecu += static_cast<uint64_t>(n);
        // A script that never reads the request is the test's fault, not the
        // logger's: said here rather than as a reply that was late.
        if (!answering_ecu->wait_processed(written_to_ecu, std::chrono::seconds(10)))
            ADD_FAILURE() << "the scripted ECU did not take byte " << written_to_ecu
                          << " of the logger's requests within 10 s";
    }
    return n;
}
} // namespace

namespace {
// A second after boot: far behind the real clock, so that a timer started on
// the real one and measured on this one shows at once.
int64_t stopped_clock_ns = 1000000000;

int stopped_clock_gettime(clockid_t clock, timespec* now) {
    if (clock != CLOCK_MONOTONIC) return ::clock_gettime(clock, now);
    now->tv_sec = static_cast<time_t>(stopped_clock_ns / 1000000000);
    now->tv_nsec = static_cast<long>(stopped_clock_ns % 1000000000);
    return 0;
}
} // namespace

StoppedClock::StoppedClock() {
    stopped_clock_ns = 1000000000;
    sys_calls.clock_gettime = stopped_clock_gettime;
}

StoppedClock::~StoppedClock() {
    sys_calls.clock_gettime = ::clock_gettime;
}

void StoppedClock::advance(std::chrono::milliseconds by) {
    stopped_clock_ns += static_cast<int64_t>(by.count()) * 1000000;
}

void EcuLink::await_the_ecu() {
    answering_ecu = ecu_.get();
    written_to_ecu = 0;
    sys_calls.write = write_and_await_the_ecu;
}

EcuLink::EcuLink(std::vector<ScriptedEcu::Step> script, Line line) {
    if (line == Line::pty) {
        reset_logger_state(pty_.slave());
        ecu_ = std::make_unique<ScriptedEcu>(pty_.release_master(), std::move(script));
        await_the_ecu();
        return;
    }
    // As in the program: a peer that went away is a write error, not a kill.
    signal(SIGPIPE, SIG_IGN);
    int s[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s) != 0)
        throw std::runtime_error("socketpair");
    socket_ = s[0];
    reset_logger_state(socket_);
    ecu_ = std::make_unique<ScriptedEcu>(s[1], std::move(script));
    await_the_ecu();
}

EcuLink::~EcuLink() {
    answering_ecu = nullptr;
    ecu_.reset();
    reset_logger_state(-1);
    if (socket_ >= 0) close(socket_);
}

} // namespace pt
