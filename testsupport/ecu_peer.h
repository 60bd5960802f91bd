// A scripted ECU on the master end of a pseudo-terminal. For every request
// frame it reads it records the frame and carries out the next step of its
// script: a good reply, a reply with a spoilt check, exact wire bytes, a
// reply split over several writes, silence, or hanging up. When the script
// is used up it stays silent. It touches only the master descriptor and its
// own records, never the logger's state. It counts the bytes it has acted
// on, so that the logger's side can wait for a reply to be on its way
// before its clock starts (EcuLink does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "frames.h"

namespace pt {

class ScriptedEcu {
  public:
    struct Step {
        std::vector<Bytes> chunks; // written in order, gap_ms apart
        int gap_ms = 0;
        bool hang_up = false;
    };
    static Step reply(const Bytes& body);
    static Step bad_check(const Bytes& body);
    static Step wire(const Bytes& bytes);
    static Step split(const Bytes& body, size_t parts, int gap_ms);
    static Step silence();
    static Step hang_up();

    // Takes ownership of the master descriptor.
    ScriptedEcu(int master_fd, std::vector<Step> script);
    ~ScriptedEcu();
    ScriptedEcu(const ScriptedEcu&) = delete;
    ScriptedEcu& operator=(const ScriptedEcu&) = delete;

    std::vector<Frame> requests() const;
    std::vector<Bytes> request_bodies() const;
    // Waits until at least n requests have come; false on timeout.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until the ECU has read n bytes in all and carried out what they
    // asked for (a step with gaps only begun), or has ended; false on timeout.
    // A writer that waits for this before starting its reply timer depends on
    // no thread being scheduled in time.
    bool wait_processed(uint64_t n, std::chrono::milliseconds timeout) const;

  private:
    void run();
    void run_script();
    void act(const Step& step);
    void mark_processed(uint64_t n);

    int master_;
    int wake_[2] = {-1, -1};
    std::vector<Step> script_;
    size_t next_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Frame> requests_;
    uint64_t processed_ = 0; // bytes read and acted on
    bool running_ = true;
    std::thread thread_;
};

} // namespace pt
