// log_follow: a recording read as the logger writes it. A directory is
// watched with inotify for new recordings and appends; the newest recording
// is followed, and the next one as soon as the logger starts it. Each block
// is walked by the same block walker as every other command the moment it
// is whole in the file: its samples and its findings go to a listener. A
// block not yet whole at the end of the file is waited for, never taken for
// damage.
//
// No loop of its own: the caller polls fd() for reading (with poll, epoll or
// a server's event loop) and calls process() when it is readable, or at any
// other time; process() never blocks and calls the listener from inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "yurnlog_reader.h"

namespace yurnlog {

class FollowListener {
  public:
    virtual ~FollowListener() = default;
    // A recording is followed from now on: its path and its header (block
    // 0 is whole). Called before any of its samples.
    virtual void on_recording(const std::string& /*path*/, const Header& /*header*/) {}
    // Each sound sample of a whole block, in file order.
    virtual void on_sample(const Sample& /*sample*/) {}
    // After the samples of each whole data block taken, with how many it held.
    virtual void on_block(uint64_t /*block*/, std::size_t /*samples*/) {}
    // A defect or warning in a whole block; describe(path, finding) tells it
    // as verify does.
    virtual void on_finding(const std::string& /*path*/, const Finding& /*finding*/) {}
};

struct FollowOptions {
    // Take the recording followed first from its first block; otherwise
    // from the blocks that land after start() (its header is read anyway).
    // Recordings that appear later are always taken from their start.
    bool from_start = false;
};

class Follower {
  public:
    // `path` is a directory (its newest recording, then each new one) or a
    // recording (that file alone, until a newer one appears beside it).
    Follower(std::string path, FollowListener& listener, FollowOptions options = {});
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Sets the watch up and takes what is in the file already; false, with
    // error() saying why, when the path cannot be watched or opened.
    [[nodiscard]] bool start();
    // Readable when the directory changed: then call process().
    [[nodiscard]] int fd() const { return inotify_; }
    // Takes what the watch told and every block that has become whole; false,
    // with error() saying why, when reading fails or the folder was removed
    // or moved (following cannot go on).
    bool process();
    // A recording was given and a newer one has appeared (or it was
    // removed): its blocks that were whole are taken, and there is nothing
    // more to follow.
    [[nodiscard]] bool ended() const { return ended_; }

    [[nodiscard]] const std::string& error() const { return error_; }
    // The recording followed now (empty while the directory holds none),
    // its header and the sum of what was walked of it.
    [[nodiscard]] const std::string& current() const { return file_; }
    [[nodiscard]] const Header& header() const { return header_; }
    [[nodiscard]] const Summary& summary() const { return summary_; }

    // Whether a directory entry's name is a recording's (NAME.yurnlog, not
    // one of the logger's hidden files).
    [[nodiscard]] static bool recording_name(const std::string& name);

  private:
    class Relay;

    bool open_file(const std::string& path, bool from_start);
    void close_file();
    bool take_blocks();
    [[nodiscard]] std::string newest() const;

    std::string path_;
    FollowListener& listener_;
    FollowOptions options_;
    std::string dir_;
    bool dir_mode_ = true;
    int inotify_ = -1;
    std::string error_;
    bool ended_ = false;

    // The recording followed.
    std::string file_;
    int file_fd_ = -1;
    uint64_t next_block_ = 0;
    uint64_t skip_to_ = 0; // blocks before this were in the file before start()
    bool header_taken_ = false;
    bool given_up_ = false; // not a log: nothing more is read of it
    Header header_;
    Summary summary_;
    std::string pending_; // a newer recording, taken once the current one's blocks are
    std::vector<uint8_t> buf_;
    std::unique_ptr<Relay> relay_; // the walker of the recording followed
};

} // namespace yurnlog
