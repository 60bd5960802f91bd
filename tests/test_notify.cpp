// Health reports to a service manager: the messages as a manager receives
// them, on a datagram socket of the test's own, bound where $NOTIFY_SOCKET
// says (a path or an abstract name); the pace of status and keep-alive; and
// a manager that reads nothing, which must never hold the logger up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "board/notify.h"
#include "files.h"
#include "output_capture.h"

namespace {

// The service manager's end: a bound AF_UNIX datagram socket.
class Manager {
  public:
    // name: a path, or '@' and an abstract name, as in $NOTIFY_SOCKET.
    explicit Manager(const std::string& name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0)
            ADD_FAILURE() << "cannot bind " << name << ": " << std::strerror(errno);
    }
    ~Manager() { close(fd_); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The next datagram already sent, or nothing.
    std::optional<std::string> next() const {
        char buf[1024];
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<size_t>(n));
    }
    void shrink_queue() const {
        const int size = 1; // the kernel's minimum
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

  private:
    int fd_ = -1;
};

timespec now_plus_ms(const timespec& t, long ms) {
    timespec r = t;
    r.tv_sec += ms / 1000;
    r.tv_nsec += (ms % 1000) * 1000000;
    if (r.tv_nsec >= 1000000000) {
        r.tv_sec += 1;
        r.tv_nsec -= 1000000000;
    }
    return r;
}

timespec monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

class Notify : public testing::Test {
  protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        notify_state_reset();
        for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(v);
    }
    std::string socket_path() const { return dir_.path() + "/notify"; }

    pt::TempDir dir_;
};

TEST_F(Notify, WithoutAUsableSocketNothingIsSent) {
    struct Case {
        const char* value; // nullptr: unset
        bool message;      // said on standard error
    } cases[] = {
        {nullptr, false},
        {"", false},
        {"relative/notify", true},
        {"/a/path/longer/than/a/socket/address/can/hold/0123456789012345678901234567890123456789"
         "0123456789012345678901234567890123456789",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("NOTIFY_SOCKET", c.value, 1);
        bool ok = true;
        const std::string err = pt::stderr_of([&] { ok = notify_init(); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(notify_state.notify_fd, -1);
        if (c.message) {
            EXPECT_NE(err.find(std::string("NOTIFY_SOCKET ") + c.value), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // The loop's calls are no-ops.
        notify_ready("/dev/ecu");
        notify_tick(NOTIFY_WAITING);
        notify_stopping();
        EXPECT_EQ(notify_state.notify_dropped, 0U);
        unsetenv("NOTIFY_SOCKET");
    }
}

// One recording's life as `systemctl status` shows it, second by second.
TEST_F(Notify, ReadinessThenAStatusLineAboutOnceASecondWithTheKeepAlive) {
    Manager manager(socket_path());
    setenv("NOTIFY_SOCKET", socket_path().c_str(), 1);
    ASSERT_TRUE(notify_init());
    notify_ready("/dev/ecu");
    const timespec t0 = monotonic_now(); // at or after the ready message
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=waiting for the ECU on /dev/ecu");

    notify_tick_at(NOTIFY_WAITING, now_plus_ms(t0, 500));
    EXPECT_EQ(manager.next(), std::nullopt) << "not within the second";
    notify_tick_at(NOTIFY_WAITING, now_plus_ms(t0, 1000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=waiting for the ECU on /dev/ecu");

    notify_recording_started("AB1234-2040.02.29-12.34.56.yurnlog");
    notify_tick_at(NOTIFY_READING_CONFIG, now_plus_ms(t0, 2000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=reading the ECU's configuration into "
                              "AB1234-2040.02.29-12.34.56.yurnlog");
    for (int i = 0; i < 23; ++i) notify_sample_stored();
    notify_tick_at(NOTIFY_RECORDING, now_plus_ms(t0, 3000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=recording AB1234-2040.02.29-12.34.56.yurnlog: "
                              "23 samples, 23.0 samples/s");
    // The rate is over the time since the last line, the count since the start.
    for (int i = 0; i < 11; ++i) notify_sample_stored();
    notify_tick_at(NOTIFY_RECORDING, now_plus_ms(t0, 5000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=recording AB1234-2040.02.29-12.34.56.yurnlog: "
                              "34 samples, 5.5 samples/s");

    notify_tick_at(NOTIFY_WAITING, now_plus_ms(t0, 6000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=waiting for the ECU on /dev/ecu; last recording "
                              "AB1234-2040.02.29-12.34.56.yurnlog: 34 samples");
    notify_tick_at(NOTIFY_DEVICE_LOST, now_plus_ms(t0, 7000));
    EXPECT_EQ(manager.next(),
              "WATCHDOG=1\nSTATUS=device /dev/ecu lost, waiting for it to come back");
    notify_tick_at(NOTIFY_DEVICE_IN_USE, now_plus_ms(t0, 8000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=device /dev/ecu in use by another program, "
                              "waiting until it is free");
    notify_recording_started("AB1234-2040.02.29-12.35.06.yurnlog");
    notify_tick_at(NOTIFY_RECORDING, now_plus_ms(t0, 9000));
    EXPECT_EQ(manager.next(), "WATCHDOG=1\nSTATUS=recording AB1234-2040.02.29-12.35.06.yurnlog: "
                              "0 samples, 0.0 samples/s");

    notify_stopping();
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping: completing and closing the file");
    EXPECT_EQ(manager.next(), std::nullopt);
    EXPECT_EQ(notify_state.notify_dropped, 0U);
}

TEST_F(Notify, AbstractSocketName) {
    const std::string name = "@pellomar-notify-test-" + std::to_string(getpid());
    Manager manager(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ASSERT_TRUE(notify_init());
    notify_ready("/dev/ttyUSB0");
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=waiting for the ECU on /dev/ttyUSB0");
}

// A watchdog shorter than two seconds gets its keep-alive at half its period,
// when it is meant for this process.
TEST_F(Notify, ShortWatchdogIsKeptAliveAtHalfItsPeriod) {
    struct Case {
        std::string pid;         // WATCHDOG_PID, "" for unset
        long first_keepalive_ms; // after ready
    } cases[] = {
        {"", 300},
        {std::to_string(getpid()), 300},
        {std::to_string(getpid() + 1), 1000}, // another process's watchdog
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        Manager manager(socket_path());
        setenv("NOTIFY_SOCKET", socket_path().c_str(), 1);
        setenv("WATCHDOG_USEC", "600000", 1);
        if (!c.pid.empty()) setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        ASSERT_TRUE(notify_init());
        notify_ready("/dev/ecu");
        const timespec t0 = monotonic_now();
        ASSERT_TRUE(manager.next());
        notify_tick_at(NOTIFY_WAITING, now_plus_ms(t0, c.first_keepalive_ms - 10));
        EXPECT_EQ(manager.next(), std::nullopt);
        notify_tick_at(NOTIFY_WAITING, now_plus_ms(t0, c.first_keepalive_ms));
        const auto m = manager.next();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->rfind("WATCHDOG=1\n", 0), 0U) << *m;
        clear();
        unlink(socket_path().c_str());
    }
}

// A manager that reads nothing: its queue fills, and every further message is
// dropped at once instead of blocking the loop (a blocking send would hang
// here, and the alarm would end the test).
TEST_F(Notify, FullQueueDropsMessagesAndNeverWaits) {
    Manager manager(socket_path());
    manager.shrink_queue();
    setenv("NOTIFY_SOCKET", socket_path().c_str(), 1);
    ASSERT_TRUE(notify_init());
    alarm(30);
    notify_ready("/dev/ecu");
    const timespec t0 = monotonic_now();
    for (long i = 1; i <= 2000; ++i) notify_tick_at(NOTIFY_RECORDING, now_plus_ms(t0, i * 1000));
    notify_stopping();
    alarm(0);
    EXPECT_GT(notify_state.notify_dropped, 0U);
    EXPECT_LT(notify_state.notify_dropped, 2002U) << "the first messages got through";
    EXPECT_TRUE(manager.next());
}

} // namespace
