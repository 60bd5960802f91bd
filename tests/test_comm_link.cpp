// The ECU link: frames as they leave the logger, the flush when a write
// fails, and request/reply exchanges over a real pseudo-terminal against a
// scripted ECU (silence, bad checks, split replies, bytes after the end
// flag, the retried config request, a peer that hangs up), and the link
// reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "board/logger_main.h"
#include "card/logfile.h"
#include "files.h"
#include "frames.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "logger_fixture.h"
#include "output_capture.h"
#include "record/capture.h"
#include "record/header.h"

namespace {

using pt::Bytes;
using pt::EcuLink;
using Ecu = pt::ScriptedEcu;

const Bytes kReply = {0x10, 0x20, 0x7E, 0x30, 0x7D, 0x40, 0x50};
const Bytes kReplyInRing(kReply.begin(), kReply.end() - 1);

// The ECU saw n requests, each with this body and a good check: a retry
// asks for the same thing as the first attempt.
void expect_each_request(EcuLink& link, size_t n, const char* body) {
    const auto reqs = link.ecu().requests();
    ASSERT_EQ(reqs.size(), n);
    for (const pt::Frame& f : reqs) {
        EXPECT_EQ(pt::hex(f.body), body);
        EXPECT_TRUE(f.check_ok);
    }
}

// ------------------------------------------------------------- transmitter

// Each command as the ECU sees it: its body, and where the escaping or the
// check is the point, the exact bytes on the wire.
TEST(Transmitter, CommandsLeaveAsEscapedCheckedFrames) {
    struct Case {
        const char* name;
        std::function<int()> send;
        const char* body;
        const char* wire; // nullptr: the body is what matters
    } cases[] = {
        {"realtime sample", [] { return TF_send_1byte_cmd(0xA0) == RX_OK; }, "A0", "A0 BF 38 7E"},
        {"escaped body", [] { return TF_send_2byte_cmd(0x7E, 0x7D); }, "7E 7D",
         "7D 5E 7D 5D E0 31 7E"},
        {"check low byte 7E", [] { return TF_send_2byte_cmd(0x54, 0x07); }, "54 07",
         "54 07 7D 5E B2 7E"},
        {"check high byte 7D", [] { return TF_send_2byte_cmd(0x00, 0x13); }, "00 13",
         "00 13 40 7D 5D 7E"},
        {"config page 3", [] { return TF_get_config_page(3); }, "FF 03 F4", nullptr},
        {"config page 0x7E", [] { return TF_get_config_page(0x7E); }, "FF 7E F4", nullptr},
        {"EEPROM page 12", [] { return TF_get_EEPROM_page(12); }, "0C F5", nullptr},
    };
    EcuLink link(std::vector<Ecu::Step>(std::size(cases), Ecu::reply(kReply)));
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.send(), 1);
        EXPECT_EQ(com.tx_crc, 0xFFFF); // the next frame's check starts afresh
        triggerframe_init();
        const auto reqs = link.ecu().requests();
        ASSERT_EQ(reqs.size(), ++n);
        EXPECT_EQ(pt::hex(reqs.back().body), c.body);
        EXPECT_TRUE(reqs.back().check_ok);
        if (c.wire) {
            EXPECT_EQ(pt::hex(reqs.back().raw), c.wire);
        }
    }
}

struct FailingWrite {
    static inline int calls = 0;
    static inline int fail_call = 0;
    static inline int err = 0;
    static ssize_t write(int fd, const void* buf, size_t len) {
        if (++calls == fail_call) {
            errno = err;
            return -1;
        }
        return ::write(fd, buf, len);
    }
};

TEST(Transmitter, FailedWriteLosesOneByteAndKeepsTheRest) {
    struct Case {
        int err;
        int result;
        const char* first_flush;
        const char* second_flush;
        bool lost;
    } cases[] = {
        {EINTR, 1, "01 02 03 04 05", "", false},
        {EAGAIN, 0, "01 02", "04 05", false},
        {EIO, 0, "01 02", "04 05", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pt::reset_logger_state(p[1]);
        for (uint8_t b = 1; b <= 5; ++b) ringbuf_push(&link_state.comm_sndbuf, b);
        FailingWrite::calls = 0;
        FailingWrite::fail_call = 3;
        FailingWrite::err = c.err;
        sys_calls.write = FailingWrite::write;
        EXPECT_EQ(comm_snd_ringbuf_flush(), c.result);
        EXPECT_EQ(link_state.comm_device_lost, c.lost);
        uint8_t buf[16];
        auto drain = [&] {
            return pt::hex(Bytes(buf, buf + std::max<ssize_t>(0, read(p[0], buf, sizeof buf))));
        };
        EXPECT_EQ(drain(), c.first_flush);
        if (c.result == 0) {
            EXPECT_EQ(comm_snd_ringbuf_flush(), 1);
            EXPECT_EQ(drain(), c.second_flush);
        }
        pt::reset_logger_state(-1);
        close(p[0]);
        close(p[1]);
    }
}

// -------------------------------------------------------------- link reset

// The link reset after a request left half queued, a frame half received
// with an echo expected, retries counted, the block cursor moved and the
// sample size set: each module's part is as at the start of a link.
TEST(LinkReset, PutsEachModulesPartBack) {
    pt::reset_logger_state(-1);
    const Bytes request = pt::encode_frame({0x03, 0xF2});
    ringbuf_push_bytestuff_updatecrc(&link_state.comm_sndbuf, 0x12);
    triggerframe_expect_echo_of(request.data(), request.size());
    pt::feed_receiver({0x01, 0x02, 0x7D});
    link_state.TF_resend_count = 2;
    sector_write(0x0A);
    capture_state.RT_sample_size = 75;
    link_state.comm_line_in_doubt = false;

    comm_init();
    EXPECT_EQ(com.tx_crc, 0xFFFF);
    EXPECT_EQ(link_state.comm_sndbuf.count, 0);
    EXPECT_EQ(link_state.comm_sndbuf.size, 256);
    EXPECT_EQ(com.rx_status, 0);
    EXPECT_EQ(triggerframe.ring.count, 0);
    EXPECT_EQ(link_state.TF_resend_count, 0);
    EXPECT_EQ(logblock_state.sp, yurnlog_sector);
    EXPECT_EQ(capture_state.RT_sample_size, 0);
    EXPECT_TRUE(link_state.comm_line_in_doubt);
    // No echo is expected any more: the old request, heard now, is a frame.
    pt::feed_receiver(request);
    EXPECT_EQ(com.rx_status, RX_OK);
    pt::reset_logger_state(-1);
}

// --------------------------------------------------------------- exchanges

// A request whose write failed never went out: no wait for its reply (it
// would cost the whole limit each time), and the line is in doubt, since
// part of the frame may be on it.
struct UnsentRequest {
    static inline bool write_failed = false;
    static inline int waits_after = 0;
    static ssize_t write(int, const void*, size_t) {
        write_failed = true;
        errno = EAGAIN;
        return -1;
    }
    static int poll(pollfd* fds, nfds_t n, int timeout_ms) {
        if (write_failed) ++waits_after;
        return ::poll(fds, n, timeout_ms);
    }
};

TEST(Exchange, RequestThatCouldNotBeWrittenIsNotWaitedFor) {
    EcuLink link({Ecu::silence()});
    UnsentRequest::write_failed = false;
    UnsentRequest::waits_after = 0;
    sys_calls.write = UnsentRequest::write;
    sys_calls.poll = UnsentRequest::poll;
    EXPECT_NE(TF_send_1byte_cmd(0xA0), RX_OK);
    EXPECT_TRUE(UnsentRequest::write_failed);
    EXPECT_EQ(UnsentRequest::waits_after, 0);
    EXPECT_TRUE(link_state.comm_line_in_doubt);
}

// All the link does with its device goes through sys_calls, so that a peer
// kept in memory (as the records fuzzer keeps its ECU) needs no descriptor
// behind the line: here there is none, and any real call on it would fail.
struct MemoryLine {
    static constexpr int fd = 1 << 20; // past any descriptor this process has
    static inline Bytes line;
    static inline size_t taken = 0;
    static inline int flushes = 0;
    static inline Bytes sent;
    static size_t waiting() { return line.size() - taken; }
    static ssize_t write(int, const void* buf, size_t len) {
        const auto* p = static_cast<const uint8_t*>(buf);
        sent.insert(sent.end(), p, p + len);
        if (p[len - 1] == 0x7E) {
            line = pt::encode_frame(kReply);
            taken = 0;
        }
        return static_cast<ssize_t>(len);
    }
    static ssize_t read(int, void* buf, size_t len) {
        const size_t n = std::min(len, waiting());
        std::copy_n(line.begin() + static_cast<std::ptrdiff_t>(taken), n,
                    static_cast<uint8_t*>(buf));
        taken += n;
        return static_cast<ssize_t>(n);
    }
    static int bytes_waiting(int, int* n) {
        *n = static_cast<int>(waiting());
        return 0;
    }
    static int tcflush(int, int) {
        ++flushes;
        taken = line.size();
        return 0;
    }
    // A wait with nothing on the line lasts as long as it would.
    static int poll(pollfd* fds, nfds_t, int timeout_ms) {
        if (waiting() == 0) return ::poll(nullptr, 0, timeout_ms);
        fds[0].revents = POLLIN;
        return 1;
    }
};

TEST(Exchange, TheDeviceIsReadWaitedForAndFlushedOnlyThroughTheSeam) {
    pt::reset_logger_state(MemoryLine::fd);
    sys_calls.write = MemoryLine::write;
    sys_calls.read = MemoryLine::read;
    sys_calls.bytes_waiting = MemoryLine::bytes_waiting;
    sys_calls.tcflush = MemoryLine::tcflush;
    sys_calls.poll = MemoryLine::poll;
    MemoryLine::flushes = 0;
    MemoryLine::sent.clear();
    // What a new link finds on the line is flushed; what comes in before a
    // request on a quiet line is dropped (counted, then read) before it.
    MemoryLine::line = {0x55};
    MemoryLine::taken = 0;
    link_reset();
    EXPECT_EQ(MemoryLine::flushes, 1);
    link_state.comm_line_in_doubt = false;
    MemoryLine::line = {0x41, 0x42, 0x7E};
    MemoryLine::taken = 0;
    EXPECT_EQ(TF_send_1byte_cmd(0xA0), RX_OK);
    EXPECT_EQ(pt::hex(MemoryLine::sent), "A0 BF 38 7E");
    EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(kReplyInRing));
    EXPECT_FALSE(link_state.comm_device_lost);
    pt::reset_logger_state(-1);
}

// Bytes that never make a frame do not stretch the limit: a peer dribbling
// them for 600 ms still ends the exchange at about 200.
TEST(Exchange, NoReplyFailsAfterTheLimitWithoutAMessage) {
    const Ecu::Step dribble{std::vector<Bytes>(30, Bytes{0x41}), 20, false};
    struct Case {
        const char* name;
        Ecu::Step step;
        long long max_ms;
    } cases[] = {{"silent peer", Ecu::silence(), 2000}, {"dribbling peer", dribble, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcuLink link({c.step});
        int r = -1;
        pt::OutputCapture captured(2);
        const auto ms = pt::elapsed_ms([&] { r = TF_send_2byte_cmd(0x03, 0xF2); });
        EXPECT_EQ(captured.take(), "");
        EXPECT_EQ(r, 0);
        EXPECT_GE(ms, 200);
        EXPECT_LT(ms, c.max_ms);
        ASSERT_TRUE(link.ecu().wait_for_requests(1, std::chrono::seconds(5)));
        EXPECT_EQ(link.ecu().request_bodies(), std::vector<Bytes>{Bytes({0x03, 0xF2})});
    }
}

TEST(Exchange, BadChecksAreRetriedThreeTimes) {
    for (int bad : {3, 4}) {
        SCOPED_TRACE(bad);
        std::vector<Ecu::Step> script(static_cast<size_t>(bad), Ecu::bad_check(kReply));
        script.push_back(Ecu::reply(kReply));
        EcuLink link(script);
        pt::OutputCapture captured(2);
        const int r = TF_send_2byte_cmd(0x05, 0xF2);
        EXPECT_EQ(captured.take(), pt::retry_messages("TF2", 3));
        EXPECT_EQ(r, bad == 3 ? 1 : 0);
        if (r == 1) {
            EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(kReplyInRing));
        }
        expect_each_request(link, 4, "05 F2");
    }
}

TEST(Exchange, ReplySplitOverSeveralReadsIsAssembled) {
    EcuLink link({Ecu::split(kReply, 4, 10)});
    EXPECT_EQ(TF_send_2byte_cmd(0x02, 0xF2), 1);
    EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(kReplyInRing));
}

// The wait sleeps through most of the time the last reply to the same
// command took; a quicker or a split reply after a slow one must still be
// taken whole within the limit, and so must a slow one after a quick one.
// The slow replies take 60 and 40 ms: slow next to a quick one (the wait
// sleeps through most of the first), and each some 150 ms inside the limit,
// so that a busy machine's late wake-ups of the scripted ECU cannot push a
// reply past it.
TEST(Exchange, ReplyTimeOfTheLastReplyNeverCostsTheNext) {
    EcuLink link({Ecu::split(kReply, 2, 60), Ecu::reply(kReply), Ecu::split(kReply, 3, 20),
                  Ecu::reply(kReply)});
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TF_send_1byte_cmd(0xA0), RX_OK);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(kReplyInRing));
        triggerframe_init();
    }
}

// A reply ends at its end flag: an escape, a second flag or junk after it in
// the same write leave it whole, and the next exchange gets its own reply.
TEST(Exchange, BytesAfterTheEndFlagAreNotPartOfTheReply) {
    const Bytes next = {0x61, 0x62, 0x63};
    for (const Bytes& trailing : {Bytes{0x41}, Bytes{0x7D}, Bytes{0x7E}, pt::bytes_of("JUNK")}) {
        SCOPED_TRACE(pt::hex(trailing));
        EcuLink link({Ecu::wire(pt::cat({pt::encode_frame(kReply), trailing})), Ecu::reply(next)});
        pt::OutputCapture captured(2);
        EXPECT_EQ(TF_send_2byte_cmd(0x04, 0xF2), 1);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(kReplyInRing));
        triggerframe_init();
        EXPECT_EQ(TF_send_2byte_cmd(0x05, 0xF2), 1);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), "61 62");
        EXPECT_EQ(captured.take(), "");
        EXPECT_EQ(link.ecu().requests().size(), 2U);
    }
}

// A line that hears itself: each request comes back before its reply, or
// alone from a loopback plug with no ECU behind it.
TEST(Exchange, EchoOfTheRequestIsSkipped) {
    const Bytes request = pt::encode_frame({0x03, 0xF2});
    EcuLink link({Ecu::wire(pt::cat({request, pt::encode_frame(kReply)})), Ecu::split(kReply, 2, 5),
                  Ecu::wire(request)});
    EXPECT_EQ(TF_send_2byte_cmd(0x03, 0xF2), 1);
    EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(kReplyInRing));
    triggerframe_init();
    EXPECT_EQ(TF_send_2byte_cmd(0x03, 0xF2), 1) << "a line that does not echo works as before";
    triggerframe_init();
    int r = -1;
    pt::OutputCapture captured(2);
    EXPECT_GE(pt::elapsed_ms([&] { r = TF_send_2byte_cmd(0x03, 0xF2); }), 200);
    EXPECT_EQ(captured.take(), "");
    EXPECT_EQ(r, 0) << "its own echo is no answer";
}

// After a failure the ECU may still be answering requests it queued while
// it hung, oldest first. The first good reply then counts only if nothing
// follows it; the request goes out again once the line is quiet, so the
// answers still on their way are not taken for its own.
TEST(Exchange, AnswersQueuedBeforeAreNotTakenForTheReply) {
    const Bytes stale1 = {0x01, 0x11, 0x5A}, stale2 = {0x02, 0x22, 0x5A},
                stale3 = {0x03, 0x33, 0x5A};
    const Bytes own = {0x0F, 0xFF, 0x5A};
    const Ecu::Step in_one_write = Ecu::wire(
        pt::cat({pt::encode_frame(stale1), pt::encode_frame(stale2), pt::encode_frame(stale3)}));
    // Back to back as an ECU sends them, each a little after the last.
    const Ecu::Step one_by_one{
        {pt::encode_frame(stale1), pt::encode_frame(stale2), pt::encode_frame(stale3)}, 15, false};
    for (const Ecu::Step& stale : {in_one_write, one_by_one}) {
        SCOPED_TRACE(stale.gap_ms);
        EcuLink link({stale, Ecu::reply(own)});
        link_state.comm_line_in_doubt = true;
        pt::OutputCapture captured(2);
        EXPECT_EQ(TF_send_2byte_cmd(0x02, 0xF2), 1);
        EXPECT_EQ(captured.take(), "TF2 STALE REPLY, retrying; cnt 1\n\r");
        EXPECT_EQ(pt::hex(pt::receiver_ring()), "0F FF");
        expect_each_request(link, 2, "02 F2");
        EXPECT_FALSE(link_state.comm_line_in_doubt);
    }
    // Noise after the reply, at once or a little later, never makes a
    // frame: it answers nothing, and the reply is the ECU's own.
    const Bytes junk = pt::bytes_of("JUNK");
    for (const Ecu::Step& noisy : {Ecu::wire(pt::cat({pt::encode_frame(own), {0x7E, 0x7D}, junk})),
                                   Ecu::Step{{pt::encode_frame(own), junk, junk}, 10, false}}) {
        SCOPED_TRACE(noisy.chunks.size());
        EcuLink link({noisy});
        link_state.comm_line_in_doubt = true;
        pt::OutputCapture captured(2);
        EXPECT_EQ(TF_send_2byte_cmd(0x02, 0xF2), 1);
        EXPECT_EQ(captured.take(), "");
        EXPECT_EQ(pt::hex(pt::receiver_ring()), "0F FF");
        EXPECT_FALSE(link_state.comm_line_in_doubt);
    }
}

// The line falls in doubt after every kind of failure, and a good reply on
// a healthy line is taken at once, with bytes after it or not.
TEST(Exchange, EveryFailurePutsTheLineInDoubtUntilAConfirmedReply) {
    struct Case {
        const char* name;
        Ecu::Step step;
        int result;
        bool doubt;
    } cases[] = {
        {"good reply", Ecu::reply(kReply), 1, false},
        {"good reply and junk", Ecu::wire(pt::cat({pt::encode_frame(kReply), {0x41}})), 1, false},
        {"no reply", Ecu::silence(), 0, true},
        {"hang-up", Ecu::hang_up(), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcuLink link({c.step});
        EXPECT_EQ(TF_send_2byte_cmd(0x02, 0xF2), c.result);
        EXPECT_EQ(link_state.comm_line_in_doubt, c.doubt);
    }
    EcuLink link({Ecu::bad_check(kReply), Ecu::reply(kReply)});
    pt::OutputCapture captured(2);
    EXPECT_EQ(TF_send_2byte_cmd(0x02, 0xF2), 1);
    EXPECT_EQ(captured.take(), pt::retry_messages("TF2", 1));
    EXPECT_FALSE(link_state.comm_line_in_doubt) << "the retry's reply was followed by a quiet line";
}

// A reply of the wrong shape is a bad reply: retried, never taken.
TEST(Exchange, ReplyThatDoesNotFitItsShapeIsRetried) {
    const comm_reply_shape exactly3 = {3, 3, false, false};
    struct Case {
        const char* name;
        Bytes wrong, right;
    } cases[] = {
        {"too short", {1, 2, 3}, {1, 2, 3, 4}},
        {"too long", {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
        {"empty", {}, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcuLink link({Ecu::reply(c.wrong), Ecu::reply(c.right)});
        pt::OutputCapture captured(2);
        EXPECT_EQ(TF_send_2byte_cmd(0x03, 0xF2, exactly3), 1);
        EXPECT_EQ(captured.take(), "TF2 REPLY DOES NOT FIT, retrying; cnt 1\n\r");
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(Bytes(c.right.begin(), c.right.end() - 1)));
        expect_each_request(link, 2, "03 F2");
    }
}

// A frame sent twice: the copy of the last reply is no answer when more
// follows it (the wait goes on, and the bytes after it start the next
// frame), but the ECU's own when nothing does; a reply asked to be alone
// that a copy follows is refused and asked again.
TEST(Exchange, CopyOfTheLastReplyIsNotTakenForTheNextAnswer) {
    const Bytes a = {0x01, 0x02, 0x03, 0x5A}, b = {0x04, 0x05, 0x06, 0x5A};
    const Bytes a_ring(a.begin(), a.end() - 1), b_ring(b.begin(), b.end() - 1);
    EcuLink link({Ecu::reply(a), Ecu::wire(pt::cat({pt::encode_frame(a), pt::encode_frame(b)})),
                  Ecu::reply(b)});
    for (const Bytes* want : {&a_ring, &b_ring, &b_ring}) {
        EXPECT_EQ(TF_send_1byte_cmd(0xA0), RX_OK);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(*want));
        triggerframe_init();
    }

    // A reply asked once a recording: its copy byte for byte is the line's
    // echo of it and is drained; another frame after it makes it doubtful.
    const comm_reply_shape alone = {0, TRIGGERFRAME_STORE_SIZE, true, true};
    struct Case {
        Bytes second;
        const char* err;
        const Bytes* ring;
        size_t requests;
    } cases[] = {
        {a, "", &a_ring, 1},
        {b, "TF2 DOUBLED REPLY, retrying; cnt 1\n\r", &b_ring, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(pt::hex(c.second));
        EcuLink paged(
            {Ecu::wire(pt::cat({pt::encode_frame(a), pt::encode_frame(c.second)})), Ecu::reply(b)});
        pt::OutputCapture captured(2);
        EXPECT_EQ(TF_get_config_page(8, alone), 1);
        EXPECT_EQ(captured.take(), c.err);
        EXPECT_EQ(pt::hex(pt::receiver_ring()), pt::hex(*c.ring));
        expect_each_request(paged, c.requests, "FF 08 F4");
    }
}

TEST(Exchange, RetriedConfigRequestCarriesItsPrefixAgain) {
    EcuLink link({Ecu::bad_check(kReply), Ecu::bad_check(kReply), Ecu::reply(kReply)});
    pt::OutputCapture captured(2);
    EXPECT_EQ(TF_get_config_page(7), 1);
    EXPECT_EQ(captured.take(), pt::retry_messages("TF2", 2));
    expect_each_request(link, 3, "FF 07 F4");
}

TEST(Exchange, ReceiverModeStringGoesOutUnframed) {
    EcuLink link({});
    EXPECT_EQ(yurnlog_TF_enter_receiver_flush(), 1);
    ASSERT_TRUE(link.ecu().wait_for_requests(1, std::chrono::seconds(5)));
    EXPECT_EQ(pt::hex(link.ecu().requests()[0].raw), pt::hex(pt::bytes_of("orbfdtLmi~")));
}

TEST(Exchange, PeerThatHangsUpEndsTheExchangeAndIsRemembered) {
    for (pt::Line line : {pt::Line::pty, pt::Line::socket}) {
        SCOPED_TRACE(line == pt::Line::pty ? "pseudo-terminal" : "socket");
        EcuLink link({Ecu::hang_up()}, line);
        int r = -1;
        const auto ms = pt::elapsed_ms([&] { r = TF_send_2byte_cmd(0x03, 0xF2); });
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(link_state.comm_device_lost);
        EXPECT_LT(ms, 2000);
        // The next exchange does not wait on a device that is gone.
        EXPECT_LT(pt::elapsed_ms([&] { r = TF_send_2byte_cmd(0x03, 0xF2); }), 150);
        EXPECT_EQ(r, 0);
    }
}

} // namespace
