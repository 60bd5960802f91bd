// Shared set-up for tests that drive the logger's modules: its state is
// static, so every test starts by putting it back where a fresh process
// starts, and the link tests get a pseudo-terminal as the ECU device with a
// scripted ECU on the other end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ecu_peer.h"
#include "frames.h"
#include "line/ringbuf.h"
#include "pty_pair.h"

namespace pt {

// Every module's state and settings as at start-up, each through the
// module's own resets (an open log file closed first), then the link reset
// with ecu_fd as the ECU device (-1 for none): the real system calls behind
// sys_calls.
void reset_logger_state(int ecu_fd);

// The bytes a ring holds, oldest first, without taking them out.
Bytes ring_contents(const ringbuf& rb);

// The receiver's ring after a reply: what the capture steps read.
Bytes receiver_ring();

// Feeds raw wire bytes to the receiver, as the input pump does.
void feed_receiver(const Bytes& wire);

// The lines a run of retries writes: "TF2 CRC ERROR, retrying; cnt 1" ... n.
std::string retry_messages(const char* tag, int n);

// A line to the ECU with a scripted ECU at its other end, and the logger
// reset to use it (its writes wait until the ECU has acted on them): a pseudo-terminal, as a serial
// adapter gives, or a socket pair, as when the logger runs on a socket. One per case, so a table
// row gets a fresh line and a fresh script.
enum class Line { pty, socket };

class EcuLink {
  public:
    explicit EcuLink(std::vector<ScriptedEcu::Step> script, Line line = Line::pty);
    ~EcuLink();
    EcuLink(const EcuLink&) = delete;
    EcuLink& operator=(const EcuLink&) = delete;

    ScriptedEcu& ecu() { return *ecu_; }

  private:
    void await_the_ecu();

    PtyPair pty_;
    int socket_ = -1;
    std::unique_ptr<ScriptedEcu> ecu_;
};

// The seam's monotonic clock stopped at an instant of the test's own and
// moved on only by the test, so that a test of something due after seconds
// (card care's tend) takes none of them. The real clock is back once it goes
// (and at every reset_logger_state).
class StoppedClock {
  public:
    StoppedClock();
    ~StoppedClock();
    StoppedClock(const StoppedClock&) = delete;
    StoppedClock& operator=(const StoppedClock&) = delete;

    void advance(std::chrono::milliseconds by);
};

// Milliseconds that a call took, on the monotonic clock.
template <class F>
long long elapsed_ms(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

} // namespace pt
