// The line arithmetic of the simulated ECU: byte times without drift, when a
// request counts as arrived, and the USB-frame chunking of a reply.
#include <gtest/gtest.h>

#include <vector>

#include "pacing.h"

namespace ecusim {
namespace {

constexpr Nanos BYTE_19200 = 520'833; // 10 bits at 19200 baud, truncated

TEST(Pacing, ByteTimesComeFromTheAnchorWithoutDrift) {
    EXPECT_EQ(bytes_duration(1, 19200), BYTE_19200);
    EXPECT_EQ(bytes_duration(1920, 19200), 1'000'000'000) << "one second of bytes is one second";
    EXPECT_EQ(bytes_duration(1920 * 3600, 19200), 3600'000'000'000) << "an hour does not drift";
    EXPECT_EQ(bytes_duration(1, 115200), 86'805);
    EXPECT_EQ(bytes_duration(1000, 0), 0) << "baud 0: no pacing";
}

TEST(Pacing, RequestArrivesWhenItsLastByteWouldBeComplete) {
    LineArrival line(19200);
    const Nanos t0 = 5'000'000'000;
    // Four bytes read together were sent back to back.
    std::vector<Nanos> got;
    for (int i = 0; i < 4; ++i) got.push_back(line.arrive(t0));
    EXPECT_EQ(got,
              (std::vector<Nanos>{t0 + bytes_duration(1, 19200), t0 + bytes_duration(2, 19200),
                                  t0 + bytes_duration(3, 19200), t0 + bytes_duration(4, 19200)}));
    // A byte read while the line is still busy queues behind the others.
    EXPECT_EQ(line.arrive(t0 + 100'000), t0 + bytes_duration(5, 19200));
    // After the line was idle a byte counts from its own read time.
    const Nanos later = t0 + 50'000'000;
    EXPECT_EQ(line.arrive(later), later + BYTE_19200);

    LineArrival unpaced(0);
    EXPECT_EQ(unpaced.arrive(t0), t0);
    EXPECT_EQ(unpaced.arrive(t0), t0);
}

struct Write {
    Nanos at;
    size_t end; // bytes [previous end, end) go out
};

// Plays a burst of `count` bytes through usb_write_time as the loop does.
std::vector<Write> plan(size_t count, uint32_t baud, Nanos start, Nanos previous_write) {
    auto due = [&](size_t i) { return start + bytes_duration(static_cast<int64_t>(i) + 1, baud); };
    std::vector<Write> writes;
    for (size_t sent = 0; sent < count;) {
        const Nanos at = usb_write_time(due(sent), due(count - 1), previous_write, baud != 0);
        size_t end = sent;
        while (end < count && due(end) <= at) ++end;
        EXPECT_GT(end, sent) << "a write carries at least one due byte";
        if (end == sent) break;
        writes.push_back({at, end});
        sent = end;
        previous_write = at;
    }
    return writes;
}

TEST(Pacing, RepliesGoOutInUsbFramesEndingWithTheLastByte) {
    const Nanos start = 1'000'000'000;
    const size_t count = 79; // a realtime reply of 75 sample bytes
    const auto writes = plan(count, 19200, start, 0);
    const Nanos last_due = start + bytes_duration(count, 19200);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().at, last_due) << "the end flag goes out the moment it is due";
    EXPECT_EQ(writes.back().end, count);
    for (size_t i = 1; i < writes.size(); ++i)
        EXPECT_GE(writes[i].at - writes[i - 1].at, USB_FRAME) << "write " << i;
    // 41 ms of bytes: one write per USB frame, not one per byte.
    EXPECT_EQ(writes.size(), static_cast<size_t>((last_due - start - BYTE_19200) / USB_FRAME) + 1);
    EXPECT_GE(writes.front().at, start + BYTE_19200);
}

TEST(Pacing, AWriteJustBeforeKeepsItsUsbFrame) {
    const Nanos start = 1'000'000'000;
    const auto writes = plan(3, 19200, start, start + 1'200'000);
    ASSERT_FALSE(writes.empty());
    EXPECT_GE(writes.front().at, start + 2'200'000);
    EXPECT_EQ(writes.back().end, 3U);
}

TEST(Pacing, UnpacedRepliesGoOutAtOnce) {
    const auto writes = plan(300, 0, 7, 7);
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].at, 7);
    EXPECT_EQ(writes[0].end, 300U);
}

} // namespace
} // namespace ecusim
