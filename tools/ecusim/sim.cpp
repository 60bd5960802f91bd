// sim: the simulated ECU's event loop (see sim.h).
#include "sim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace ecusim {

namespace {

constexpr Nanos NEVER = std::numeric_limits<Nanos>::max();
// How long a hang-up or the end waits for the logger to read the last reply.
constexpr Nanos DRAIN_LIMIT = 500 * NS_PER_MS;
// Bytes written to the master reach the slave's queue a little later (the
// kernel moves them in a work item), so an empty queue right after a write
// does not yet mean that the logger has read them.
constexpr Nanos DRAIN_SETTLE = 50 * NS_PER_MS;
// After a failed read, how long to leave the device alone before trying again.
constexpr Nanos READ_RETRY = 10 * NS_PER_MS;

Nanos monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string hex(std::span<const uint8_t> bytes) {
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out;
}

std::string faults_text(unsigned set) {
    std::string out;
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k)
        if (has_fault(set, static_cast<FaultKind>(k)))
            out += std::string(" [") + std::string(fault_name(static_cast<FaultKind>(k))) + "]";
    return out;
}

} // namespace

Bytes reply_body(const Request& r, const Options& o, uint32_t seq) {
    switch (r.command) {
    case Command::Serial:
    case Command::CompTime:
    case Command::Signature:
    case Command::Details:
        return identity_body(r.command, o.identity);
    case Command::ConfigPage:
        return config_page_body(r.page, o.page_size(r.page));
    case Command::Eeprom:
        return eeprom_page_body(r.page);
    case Command::Realtime:
        return sample_body(o.seed, o.constant_samples ? 0 : seq, o.rt_size);
    case Command::Unknown:
        break;
    }
    return {};
}

Simulator::Simulator(Options options)
    : opt_(std::move(options)), rx_(opt_.ready), arrival_(opt_.baud), plan_(opt_.reply_faults),
      last_write_(std::numeric_limits<Nanos>::min() / 2) {}

Simulator::~Simulator() {
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
}

void Simulator::trace(const std::string& what) const {
    if (!opt_.trace) return;
    std::fprintf(stderr, "ecusim: %10.3f ms %s\n",
                 static_cast<double>(monotonic_now() - start_) / NS_PER_MS, what.c_str());
}

bool Simulator::open_device() {
    std::string error;
    if (!pty_.open(error)) {
        std::fprintf(stderr, "ecusim: %s\n", error.c_str());
        return false;
    }
    if (!opt_.link.empty() && !point_link(opt_.link, pty_.path(), error)) {
        std::fprintf(stderr, "ecusim: %s\n", error.c_str());
        return false;
    }
    stats_.devices.push_back(pty_.path());
    std::printf("%s\n", pty_.path().c_str());
    std::fflush(stdout);
    trace("device " + pty_.path());
    return true;
}

void Simulator::hang_up(Nanos now) {
    trace("hang-up of " + pty_.path());
    if (!opt_.link.empty()) remove_link(opt_.link, pty_.path());
    pty_.close();
    ++stats_.hangups;
    tx_.clear();
    pending_.clear();
    rx_.clear_frame();
    if (hangup_pending_->pause) reopen_at_ = now + *hangup_pending_->pause;
    hangup_pending_.reset();
}

void Simulator::read_input(Nanos now) {
    uint8_t buf[4096];
    const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        std::fprintf(stderr, "ecusim: reading %s: %s\n", pty_.path().c_str(),
                     n == 0 ? "end of file" : std::strerror(errno));
        input_paused_until_ = now + READ_RETRY;
        return;
    }
    stats_.bytes_received += static_cast<uint64_t>(n);
    if (opt_.echo) {
        // Heard back as it goes out: ahead of whatever reply it leads to.
        const Nanos start = std::max(now, tx_free_);
        tx_.push_back({Bytes(buf, buf + n), start});
        tx_free_ = start + bytes_duration(n, opt_.baud);
    }
    for (ssize_t i = 0; i < n; ++i) {
        const Nanos arrival = arrival_.arrive(now);
        if (!rx_.frame_mode()) ++stats_.text_bytes;
        if (rx_.frame_mode()) ++frame_wire_bytes_;
        const RxEvent event = rx_.feed(buf[i]);
        switch (event) {
        case RxEvent::None:
            break;
        case RxEvent::ModeString:
            ++stats_.mode_strings;
            trace("rx receiver-mode string");
            break;
        case RxEvent::Good:
            pending_.push_back(
                {arrival, Bytes(rx_.body().begin(), rx_.body().end()), frame_wire_bytes_});
            break;
        case RxEvent::Bad:
            ++stats_.bad_frames;
            trace("rx bad frame");
            break;
        }
        if (event != RxEvent::None) frame_wire_bytes_ = 0;
    }
    stats_.frame_mode = rx_.frame_mode();
}

bool Simulator::in_silence(Nanos t) const {
    return silence_until_ && t >= silence_from_ && t < *silence_until_;
}

void Simulator::handle_request(const Pending& p) {
    const Request r = classify(p.body);
    ++stats_.requests[static_cast<size_t>(r.command)];
    stats_.request_bytes[static_cast<size_t>(r.command)] += p.wire_bytes;
    if (r.command == Command::ConfigPage) ++stats_.page_requests[r.page];
    std::string what = "rx " + std::string(command_name(r.command)) + " (" + hex(p.body) + ")";
    if (r.command == Command::Unknown) return trace(what + ": no reply");
    // Once the end or a hang-up is due, the last reply is on its way out and
    // nothing more is answered: answering would keep the line from draining.
    if (waiting_to_drain() || in_silence(p.arrival)) {
        ++stats_.unanswered;
        return trace(what +
                     (waiting_to_drain() ? ": going away, no reply" : ": silence, no reply"));
    }
    const unsigned faults = plan_.next(r);
    for (size_t k = 0; k < FAULT_KIND_COUNT; ++k)
        if (has_fault(faults, static_cast<FaultKind>(k))) ++stats_.faults[k];
    if (has_fault(faults, FaultKind::Silent)) {
        ++stats_.unanswered;
        return trace(what + faults_text(faults) + ": no reply");
    }
    const Bytes wire = reply_frame(reply_body(r, opt_, next_seq_), trailer_size(r.command), faults,
                                   opt_.oversize_by);
    const Nanos start = std::max(p.arrival + opt_.turnaround, tx_free_);
    tx_.push_back({wire, start});
    tx_free_ = start + bytes_duration(static_cast<int64_t>(wire.size()), opt_.baud);
    if (has_fault(faults, FaultKind::Double)) {
        // The copy follows on the line; the next reply waits until it is out.
        const Nanos again = tx_free_ + opt_.double_gap;
        tx_.push_back({wire, again});
        tx_free_ = again + bytes_duration(static_cast<int64_t>(wire.size()), opt_.baud);
    }
    ++stats_.replies;
    stats_.reply_bytes[static_cast<size_t>(r.command)] += wire.size();
    what += ", reply " + std::to_string(wire.size()) + " bytes";
    if (r.command == Command::Realtime) what += " seq " + std::to_string(next_seq_);
    trace(what + faults_text(faults));
    if (r.command == Command::Realtime && only_trailing_faults(faults)) {
        stats_.sample_sent(next_seq_++);
        after_sample(tx_free_);
    }
}

void Simulator::after_sample(Nanos reply_end) {
    const uint64_t n = stats_.samples_sent;
    for (const auto& s : opt_.silences) {
        if (s.after != n) continue;
        ++stats_.silences;
        silence_from_ = reply_end;
        silence_until_ = s.pause ? reply_end + *s.pause : NEVER;
        trace("silence after sample " + std::to_string(n));
    }
    for (const auto& h : opt_.hangups)
        if (h.after == n) hangup_pending_ = h;
    for (const auto& s : opt_.stalls) {
        if (s.after != n) continue;
        ++stats_.stalls;
        input_paused_until_ = std::max(input_paused_until_, reply_end + *s.pause);
        trace("stall after sample " + std::to_string(n));
    }
    if (opt_.samples && n >= *opt_.samples) ending_ = true;
}

Nanos Simulator::next_write(const Burst& b) const {
    return usb_write_time(b.due(b.sent, opt_.baud), b.due(b.bytes.size() - 1, opt_.baud),
                          last_write_, opt_.baud != 0);
}

void Simulator::send_due(Nanos now) {
    while (!tx_.empty() && pty_.is_open()) {
        Burst& b = tx_.front();
        const Nanos when = next_write(b);
        if (when > now) return;
        size_t end = b.sent;
        while (end < b.bytes.size() && b.due(end, opt_.baud) <= when) ++end;
        const size_t want = end - b.sent;
        const ssize_t w = ::write(pty_.master(), b.bytes.data() + b.sent, want);
        const size_t written = w > 0 ? static_cast<size_t>(w) : 0;
        stats_.bytes_sent += written;
        // A full pseudo-terminal is a receiver that did not keep up: the
        // bytes are lost, as on a real line.
        stats_.bytes_dropped += want - written;
        b.sent = end;
        last_write_ = when;
        if (b.sent == b.bytes.size()) {
            tx_.pop_front();
            if (tx_.empty()) drain_from_ = now;
        }
    }
}

bool Simulator::waiting_to_drain() const {
    return ending_ || hangup_pending_.has_value();
}

bool Simulator::drained(Nanos now) const {
    if (!tx_.empty()) return false;
    if (!pty_.is_open() || now >= drain_from_ + DRAIN_LIMIT) return true;
    return now >= drain_from_ + DRAIN_SETTLE && pty_.unread() == 0;
}

Nanos Simulator::next_deadline(Nanos now) const {
    Nanos d = NEVER;
    if (!pending_.empty()) d = std::min(d, pending_.front().arrival);
    if (!tx_.empty() && pty_.is_open()) d = std::min(d, next_write(tx_.front()));
    if (opt_.duration && !ending_) d = std::min(d, start_ + *opt_.duration);
    if (reopen_at_) d = std::min(d, *reopen_at_);
    if (input_paused_until_ > now) d = std::min(d, input_paused_until_);
    // The logger's reads cannot be awaited; look again every USB frame.
    if (waiting_to_drain() && tx_.empty())
        d = std::min(d, std::max(now + USB_FRAME, drain_from_ + DRAIN_SETTLE));
    return d;
}

int Simulator::finish(Nanos now) {
    const double elapsed = static_cast<double>(now - start_) / 1e9;
    int status = 0;
    if (!opt_.stats_path.empty()) {
        std::string error;
        if (!write_file_atomically(opt_.stats_path, stats_.json(elapsed), error)) {
            std::fprintf(stderr, "ecusim: %s\n", error.c_str());
            status = 1;
        }
    }
    std::fputs(stats_.summary(elapsed).c_str(), stderr);
    if (!opt_.link.empty() && pty_.is_open()) remove_link(opt_.link, pty_.path());
    return status;
}

int Simulator::run() {
    start_ = monotonic_now();
    // A test that stopped reading our device lines must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal_fd_ = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (signal_fd_ < 0 || timer_fd_ < 0) {
        std::fprintf(stderr, "ecusim: cannot set up the event loop: %s\n", std::strerror(errno));
        return 1;
    }
    if (!open_device()) return 1;

    for (;;) {
        Nanos now = monotonic_now();
        if (stop_) return finish(now);
        while (!pending_.empty() && pending_.front().arrival <= now) {
            handle_request(pending_.front());
            pending_.pop_front();
        }
        send_due(now);
        if (opt_.duration && !ending_ && now >= start_ + *opt_.duration) {
            ending_ = true;
            trace("duration over");
        }
        if (ending_ && drained(now)) return finish(now);
        if (hangup_pending_ && drained(now)) hang_up(now);
        if (reopen_at_ && now >= *reopen_at_) {
            reopen_at_.reset();
            if (!open_device()) return 1;
        }

        const Nanos deadline = next_deadline(now);
        itimerspec alarm{};
        if (deadline != NEVER && deadline > now) {
            alarm.it_value.tv_sec = deadline / 1'000'000'000;
            alarm.it_value.tv_nsec = deadline % 1'000'000'000;
        }
        timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &alarm, nullptr);
        pollfd fds[3] = {{signal_fd_, POLLIN, 0}, {timer_fd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (pty_.is_open() && now >= input_paused_until_) fds[2].fd = pty_.master();
        const int timeout = deadline <= now ? 0 : -1;
        if (poll(fds, 3, timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "ecusim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t expirations = 0;
            [[maybe_unused]] ssize_t r = ::read(timer_fd_, &expirations, sizeof expirations);
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd_, &info, sizeof info) > 0) {
                trace("signal " + std::to_string(info.ssi_signo));
                stop_ = true;
            }
        }
        if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_input(monotonic_now());
    }
}

} // namespace ecusim
