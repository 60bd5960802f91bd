// The scripted ECU peer: one thread, blocking in poll() on the master end
// and on a wake-up pipe, so that it can be stopped at any point.
#include "ecu_peer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace pt {

ScriptedEcu::Step ScriptedEcu::reply(const Bytes& body) {
    return Step{{encode_frame(body)}, 0, false};
}

ScriptedEcu::Step ScriptedEcu::bad_check(const Bytes& body) {
    return Step{{encode_frame(body, 0x0001)}, 0, false};
}

ScriptedEcu::Step ScriptedEcu::wire(const Bytes& bytes) {
    return Step{{bytes}, 0, false};
}

ScriptedEcu::Step ScriptedEcu::split(const Bytes& body, size_t parts, int gap_ms) {
    const Bytes all = encode_frame(body);
    Step s{{}, gap_ms, false};
    const size_t per = (all.size() + parts - 1) / parts;
    for (size_t i = 0; i < all.size(); i += per)
        s.chunks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                              all.begin() +
                                  static_cast<std::ptrdiff_t>(std::min(i + per, all.size())));
    return s;
}

ScriptedEcu::Step ScriptedEcu::silence() {
    return Step{};
}

ScriptedEcu::Step ScriptedEcu::hang_up() {
    return Step{{}, 0, true};
}

ScriptedEcu::ScriptedEcu(int master_fd, std::vector<Step> script)
    : master_(master_fd), script_(std::move(script)) {
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { run(); });
}

ScriptedEcu::~ScriptedEcu() {
    const char x = 'x';
    (void)!write(wake_[1], &x, 1);
    thread_.join();
    if (master_ >= 0) close(master_);
    close(wake_[0]);
    close(wake_[1]);
}

std::vector<Frame> ScriptedEcu::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

std::vector<Bytes> ScriptedEcu::request_bodies() const {
    std::vector<Bytes> bodies;
    for (const Frame& f : requests()) bodies.push_back(f.body);
    return bodies;
}

bool ScriptedEcu::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool ScriptedEcu::wait_processed(uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return processed_ >= n || !running_; });
}

void ScriptedEcu::mark_processed(uint64_t n) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        processed_ = n;
    }
    cv_.notify_all();
}

void ScriptedEcu::act(const Step& step) {
    for (size_t i = 0; i < step.chunks.size(); ++i) {
        if (i > 0 && step.gap_ms > 0) {
            // The gap is the point of the step, not a wait for something.
            pollfd p{wake_[0], POLLIN, 0};
            if (poll(&p, 1, step.gap_ms) > 0) return;
        }
        const Bytes& c = step.chunks[i];
        size_t done = 0;
        while (done < c.size()) {
            const ssize_t n = write(master_, c.data() + done, c.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    if (step.hang_up) {
        close(master_);
        master_ = -1;
    }
}

void ScriptedEcu::run() {
    run_script();
    {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = false;
    }
    cv_.notify_all();
}

void ScriptedEcu::run_script() {
    FrameSplitter splitter;
    uint64_t read_so_far = 0;
    while (master_ >= 0) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents != 0) return;
        if ((p[1].revents & POLLIN) == 0) {
            // Master reports trouble without data: the slave side is gone.
            if (p[1].revents != 0) return;
            continue;
        }
        uint8_t buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            return;
        }
        for (ssize_t i = 0; i < n && master_ >= 0; ++i) {
            ++read_so_far;
            auto f = splitter.feed(buf[i]);
            if (!f) {
                mark_processed(read_so_far);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(std::move(*f));
            }
            cv_.notify_all();
            if (next_ >= script_.size()) {
                mark_processed(read_so_far);
                continue;
            }
            const Step& step = script_[next_++];
            // A step whose gaps are its point goes on while the logger waits;
            // any other is on the line before the logger's clock starts.
            const bool paced = step.gap_ms > 0 && step.chunks.size() > 1;
            if (paced) mark_processed(read_so_far);
            act(step);
            if (!paced) mark_processed(read_so_far);
        }
    }
}

} // namespace pt
