// live: the recording being made, as a stream of Server-Sent Events.
//
// The feed follows the newest recording of the directory: each whole block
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

class Feed {
  public:
    Feed(int dirfd, std::string dir, const yurnlog::Definition* def);
    ~Feed();
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // The main loop's: looks at the directory for a newer recording and at
    // the current one for new whole blocks; `now_ms` on the monotonic clock.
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
    void publish(Event e); // with the lock held
    void resume_all();     // with the lock held
    void start_recording(const std::string& name, int fd);
    void read_blocks(int64_t now_ms);

    int dirfd_;
    std::string dir_;
    const yurnlog::Definition* def_;

    // The main loop's alone.
    int fd_ = -1;
    std::string name_;
    std::vector<uint8_t> header_block_;
    uint64_t blocks_ = 0; // whole blocks read of the current recording
    int64_t last_block_ms_ = -1;
    int64_t next_status_ms_ = 0;
    bool rescan_ = true;

    mutable std::mutex mutex_;
    std::deque<Event> ring_;
    std::size_t ring_bytes_ = 0;
    uint64_t next_seq_ = 1;
    std::string recording_event_; // the current recording's, for new streams
    std::string current_;
    std::vector<std::shared_ptr<Stream>> streams_;
    bool stopping_ = false;

  public:
    void rescan() { rescan_ = true; }
};

} // namespace pellomar_web
