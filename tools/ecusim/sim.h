// sim: the simulated ECU's event loop.
//
// One thread, blocked in poll() on the pseudo-terminal, a timerfd armed at the
// next due event on an absolute CLOCK_MONOTONIC schedule, and a signalfd for
// SIGTERM, SIGINT and SIGHUP. Requests are answered when their last byte
// would have arrived on the line; reply bytes are written when due.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "faults.h"
#include "frame.h"
#include "options.h"
#include "pacing.h"
#include "pty.h"
#include "stats.h"

namespace ecusim {

// The reply body of a known request (before any fault).
[[nodiscard]] Bytes reply_body(const Request& r, const Options& o, uint32_t seq);

class Simulator {
  public:
    explicit Simulator(Options options);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    // Runs until the end; returns the exit status.
    int run();

  private:
    struct Pending {
        Nanos arrival;
        Bytes body;
        uint64_t wire_bytes; // the request as it came over the line
    };
    struct Burst {
        Bytes bytes;
        Nanos start; // its first byte is due one byte time after this
        size_t sent = 0;
        [[nodiscard]] Nanos due(size_t i, uint32_t baud) const {
            return start + bytes_duration(static_cast<int64_t>(i) + 1, baud);
        }
    };

    bool open_device();
    void hang_up(Nanos now);
    void read_input(Nanos now);
    void handle_request(const Pending& p);
    void after_sample(Nanos reply_end);
    void send_due(Nanos now);
    [[nodiscard]] Nanos next_write(const Burst& b) const;
    [[nodiscard]] bool waiting_to_drain() const;
    [[nodiscard]] bool drained(Nanos now) const;
    [[nodiscard]] Nanos next_deadline(Nanos now) const;
    [[nodiscard]] bool in_silence(Nanos t) const;
    void trace(const std::string& what) const;
    int finish(Nanos now);

    Options opt_;
    Pty pty_;
    Receiver rx_;
    uint64_t frame_wire_bytes_ = 0; // line bytes since the last frame ended
    LineArrival arrival_;
    FaultPlan plan_;
    Stats stats_;
    std::deque<Pending> pending_;
    std::deque<Burst> tx_;
    Nanos start_ = 0;
    Nanos last_write_;
    Nanos tx_free_ = 0;
    Nanos drain_from_ = 0; // when the last queued byte was written
    uint32_t next_seq_ = 0;
    Nanos silence_from_ = 0;
    std::optional<Nanos> silence_until_;
    std::optional<SampleEvent> hangup_pending_;
    std::optional<Nanos> reopen_at_;
    Nanos input_paused_until_ = 0;
    bool ending_ = false;
    bool stop_ = false;
    int timer_fd_ = -1;
    int signal_fd_ = -1;
};

} // namespace ecusim
