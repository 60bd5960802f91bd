// log_follow: inotify on the directory, whole blocks read with pread from
// where the last one ended, and the block walker of every other command.
#include "log_follow.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block_walker.h"

namespace yurnlog {

// The walker's visitor: samples and findings passed on as they come, the
// header kept.
class Follower::Relay : public Visitor {
  public:
    explicit Relay(Follower& f) : f_(f), walker_(*this, f.summary_) {}
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_header(const Header& header) override { f_.header_ = header; }
    void on_sample(const Sample& sample) override {
        ++samples_;
        f_.listener_.on_sample(sample);
    }
    void on_finding(const Finding& finding) override { f_.listener_.on_finding(f_.file_, finding); }

    // One whole block; false when the file is no log.
    bool block(const uint8_t* b, uint64_t n) {
        samples_ = 0;
        return walker_.block(b, n, BLOCK_SIZE);
    }
    [[nodiscard]] std::size_t samples() const { return samples_; }

  private:
    Follower& f_;
    BlockWalker walker_;
    std::size_t samples_ = 0;
};

namespace {

// Blocks read at once: a day's recording taken from its start is read in
// steps of this, and a block that lands is read alone.
constexpr std::size_t READ_BLOCKS = 128;

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

} // namespace

Follower::Follower(std::string path, FollowListener& listener, FollowOptions options)
    : path_(std::move(path)), listener_(listener), options_(options) {}

Follower::~Follower() {
    close_file();
    if (inotify_ >= 0) ::close(inotify_);
}

bool Follower::recording_name(const std::string& name) {
    static constexpr std::string_view ext = ".yurnlog";
    return name.size() > ext.size() && name.front() != '.' &&
           name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

bool Follower::start() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        error_ = path_ + ": " + std::strerror(errno);
        return false;
    }
    dir_mode_ = S_ISDIR(st.st_mode);
    dir_ = dir_mode_ ? path_ : parent_of(path_);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        error_ = std::string("inotify: ") + std::strerror(errno);
        return false;
    }
    // The watch is set before the directory is looked at, so that a
    // recording started in between is not missed.
    if (::inotify_add_watch(inotify_, dir_.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        error_ = dir_ + ": cannot watch: " + std::strerror(errno);
        return false;
    }
    const std::string last = newest();
    const std::string first = dir_mode_ ? last : path_;
    if (!first.empty() && !open_file(first, options_.from_start)) return false;
    // A recording given after a newer one began is over: what it holds is
    // taken, and following ends.
    if (!dir_mode_ && !last.empty() && last != path_) {
        struct stat given {};
        struct stat newer {};
        if (::stat(last.c_str(), &newer) != 0 || ::fstat(file_fd_, &given) != 0 ||
            given.st_ino != newer.st_ino || given.st_dev != newer.st_dev)
            pending_ = last;
    }
    return process();
}

// The recording last written to; among equals the last by name.
std::string Follower::newest() const {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return {};
    std::string best;
    struct timespec best_time {};
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (!recording_name(name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const auto& t = st.st_mtim;
        const bool later =
            best.empty() || t.tv_sec > best_time.tv_sec ||
            (t.tv_sec == best_time.tv_sec &&
             (t.tv_nsec > best_time.tv_nsec || (t.tv_nsec == best_time.tv_nsec && name > best)));
        if (later) {
            best = name;
            best_time = t;
        }
    }
    ::closedir(d);
    return best.empty() ? std::string() : joined(dir_, best);
}

bool Follower::open_file(const std::string& path, bool from_start) {
    close_file();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = path + ": cannot open: " + (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0) ::close(fd);
        return false;
    }
    file_ = path;
    file_fd_ = fd;
    next_block_ = 0;
    skip_to_ = from_start ? 0 : static_cast<uint64_t>(st.st_size) / BLOCK_SIZE;
    header_taken_ = false;
    given_up_ = false;
    header_ = {};
    summary_ = {};
    relay_ = std::make_unique<Relay>(*this);
    return true;
}

void Follower::close_file() {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = -1;
    relay_.reset();
}

// Every block that is whole in the file and not yet taken.
bool Follower::take_blocks() {
    if (file_fd_ < 0 || given_up_) return true;
    buf_.resize(READ_BLOCKS * BLOCK_SIZE);
    for (bool jumped = false;; jumped = false) {
        const ssize_t n = ::pread(file_fd_, buf_.data(), buf_.size(),
                                  static_cast<off_t>(next_block_ * BLOCK_SIZE));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = file_ + ": read error at offset " + std::to_string(next_block_ * BLOCK_SIZE) +
                     ": " + std::strerror(errno);
            return false;
        }
        const std::size_t whole = static_cast<std::size_t>(n) / BLOCK_SIZE;
        for (std::size_t i = 0; i < whole; ++i, ++next_block_) {
            const uint8_t* b = buf_.data() + i * BLOCK_SIZE;
            if (next_block_ == 0) {
                summary_.blocks = 1;
                if (!relay_->block(b, 0)) {
                    summary_.not_a_log = true;
                    given_up_ = true;
                    return true;
                }
                header_taken_ = true;
                listener_.on_recording(file_, header_);
                // The blocks that were there before start() are passed over.
                if (skip_to_ > 1) {
                    next_block_ = skip_to_;
                    jumped = true;
                    break;
                }
                continue;
            }
            ++summary_.blocks;
            if (!relay_->block(b, next_block_)) return true;
            listener_.on_block(next_block_, relay_->samples());
        }
        if (!jumped && whole < READ_BLOCKS) return true;
    }
}

bool Follower::process() {
    // Drained in full; what matters is only whether a new recording appeared.
    alignas(inotify_event) char events[4096];
    bool rescan = false;
    bool gone = false;
    bool removed = false;
    for (;;) {
        const ssize_t n = ::read(inotify_, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t p = 0; p < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + p);
            p += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                rescan = true;
                continue;
            }
            // Nothing would ever come again: said, rather than waited for.
            if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) gone = true;
            if ((e->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) == 0 ||
                e->len == 0)
                continue;
            const std::string name = e->name;
            if (!recording_name(name)) continue;
            const std::string path = joined(dir_, name);
            if ((e->mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
                if (path == file_) removed = true;
            } else if (path != file_) {
                pending_ = path;
            }
        }
    }
    if (rescan && dir_mode_) {
        const std::string n = newest();
        if (!n.empty() && n != file_) pending_ = n;
    }
    if (!take_blocks()) return false;
    // A recording that lost its name grows no more (the logger ends it);
    // its file is let go, so that its folder can go too.
    if (removed) {
        close_file();
        if (!dir_mode_) ended_ = true;
    }
    if (gone) {
        error_ = dir_ + ": the folder was removed or moved; nothing more can come";
        return false;
    }
    while (!pending_.empty() && !ended_) {
        if (!dir_mode_) {
            ended_ = true;
            break;
        }
        const std::string next = std::move(pending_);
        pending_.clear();
        // A recording that vanished before it could be opened is passed by.
        if (!open_file(next, true)) {
            error_.clear();
            continue;
        }
        if (!take_blocks()) return false;
    }
    return true;
}

} // namespace yurnlog
