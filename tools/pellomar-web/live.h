// live: the recording being made, as a stream of Server-Sent Events.
//
// The feed follows the newest recording of the directory with the
// inspector's Follower (the reading of `yurnlog follow`): each whole block
// that lands in it becomes one event holding the block's samples (decoded in
// the channels of the definition, when there is one), with the id
// "NAME/BLOCK" that a browser sends back as Last-Event-ID when it comes back
// after a drop. A "recording" event names each new recording and its
// channels; a "status" event every two seconds says how long the ECU has
// been silent. The events are kept in one ring shared by every stream, so
// that memory stays bounded whatever the clients do: a stream that falls
// behind the ring's end is dropped, never buffered for.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels.h"
#include "log_follow.h"
#include "recording.h"

struct MHD_Connection;

namespace pellomar_web {

inline constexpr std::size_t RING_EVENTS = 512;     // about two minutes of blocks
inline constexpr std::size_t RING_BYTES = 4u << 20; // whichever is reached first
inline constexpr int STATUS_INTERVAL_MS = 2000;

struct Event {
    uint64_t seq = 0;
    std::string recording; // the recording a block or recording event is of
    int64_t block = -1;    // block events: the block's number in the file
    std::string text;      // the event as sent
};

// One open event stream; the server owns the connection.
struct Stream {
    MHD_Connection* connection = nullptr;
    std::string preface;  // sent first (the current recording, the retry time)
    uint64_t next = 0;    // the seq of the next event to send
    std::size_t sent = 0; // bytes of that event already sent
    bool suspended = false;
    std::string peer;
};

class Feed : private yurnlog::FollowListener {
  public:
    Feed(std::string dir, const yurnlog::Definition* def);

    // The main loop's: starts following (false, with `error`, when the
    // directory cannot be watched); fd() is readable when it changed, and
    // update() then takes what landed. `now_ms` on the monotonic clock.
    [[nodiscard]] bool start(std::string& error);
    [[nodiscard]] int fd() const { return follower_.fd(); }
    void update(int64_t now_ms);
    // A status event when its time has come.
    void tick(int64_t now_ms);

    // The server's, from its thread: a new stream that resumes after
    // `last_event_id` (empty for none).
    std::shared_ptr<Stream> open(MHD_Connection* c, const std::string& last_event_id,
                                 std::string peer);
    // Fills `buf` with what the stream has not had; 0 when there is nothing
    // yet (the connection is then suspended until there is), -1 when the
    // stream is to end (it fell behind, or the server stops).
    long read(Stream& s, char* buf, std::size_t max);
    void close(const std::shared_ptr<Stream>& s);
    // Ends every stream (they are resumed and then read their end).
    void stop();

    [[nodiscard]] std::size_t streams() const;
    [[nodiscard]] std::string current() const; // the recording followed, if any

  private:
    void on_recording(const std::string& path, const yurnlog::Header& header) override;
    void on_sample(const yurnlog::Sample& sample) override;
    void on_block(uint64_t block, std::size_t samples) override;
    void on_finding(const std::string& path, const yurnlog::Finding& finding) override;
    void publish(Event e); // with the lock held
    void resume_all();     // with the lock held

    const yurnlog::Definition* def_;
    yurnlog::Follower follower_;

    // The main loop's alone.
    std::string name_; // the recording followed; empty for one not served
    yurnlog::Timeline timeline_;
    std::string times_, values_; // the block's samples so far, as JSON
    bool published_ = false;
    int64_t last_block_ms_ = -1;
    std::string told_; // the Follower's error, said once
    int64_t next_status_ms_ = 0;

    mutable std::mutex mutex_;
    std::deque<Event> ring_;
    std::size_t ring_bytes_ = 0;
    uint64_t next_seq_ = 1;
    std::string recording_event_; // the current recording's, for new streams
    std::string current_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;
};

} // namespace pellomar_web
