// live: see live.h.
#include "live.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_rules.h"
#include "recording.h"
#include "report.h"
#include "yurnlog_reader.h"

namespace pellomar_web {

namespace {

// A block event's samples: the reader's own walk over the header and the
// one new block, so that a sample is decoded here exactly as everywhere else.
struct BlockSamples : yurnlog::Visitor {
    [[nodiscard]] bool wants_records() const override { return false; }
    void on_header(const yurnlog::Header& h) override { header = h; }
    void on_sample(const yurnlog::Sample& s) override {
        times.push_back(s.timestamp_ms);
        bytes.emplace_back(s.bytes.begin(), s.bytes.end());
    }
    yurnlog::Header header;
    std::vector<int32_t> times;
    std::vector<std::vector<uint8_t>> bytes;
};

std::string hex(const std::vector<uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The newest recording of the directory: the latest modified, the name
// deciding between equals (a board without a clock names by its count).
std::optional<std::string> newest_recording(int dirfd) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    std::optional<std::string> best;
    timespec best_time{};
    while (const dirent* e = ::readdir(d)) {
        if (!is_recording_name(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const timespec t = st.st_mtim;
        if (!best || t.tv_sec > best_time.tv_sec ||
            (t.tv_sec == best_time.tv_sec &&
             (t.tv_nsec > best_time.tv_nsec ||
              (t.tv_nsec == best_time.tv_nsec && e->d_name > *best)))) {
            best = e->d_name;
            best_time = t;
        }
    }
    ::closedir(d);
    return best;
}

// At most this many blocks of a recording already under way are sent when
// it is found (about a minute); the rest is in its download.
constexpr uint64_t BACKLOG_BLOCKS = 256;

} // namespace

Feed::Feed(int dirfd, std::string dir, const yurnlog::Definition* def)
    : dirfd_(dirfd), dir_(std::move(dir)), def_(def) {}

Feed::~Feed() {
    if (fd_ >= 0) ::close(fd_);
}

void Feed::update(int64_t now_ms) {
    if (last_block_ms_ < 0) last_block_ms_ = now_ms;
    if (rescan_) {
        rescan_ = false;
        const auto newest = newest_recording(dirfd_);
        if (newest && *newest != name_) {
            struct stat st {};
            const int fd = open_recording(dirfd_, *newest, st);
            if (fd >= 0) start_recording(*newest, fd);
        }
    }
    read_blocks(now_ms);
}

void Feed::start_recording(const std::string& name, int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    name_ = name;
    header_block_.clear();
    blocks_ = 0;
}

void Feed::read_blocks(int64_t now_ms) {
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    const uint64_t whole = static_cast<uint64_t>(st.st_size) / yurnlog::BLOCK_SIZE;
    if (header_block_.empty()) {
        if (whole == 0) return; // the header block is not in yet
        header_block_.resize(yurnlog::BLOCK_SIZE);
        if (::pread(fd_, header_block_.data(), yurnlog::BLOCK_SIZE, 0) !=
            static_cast<ssize_t>(yurnlog::BLOCK_SIZE)) {
            header_block_.clear();
            return;
        }
        BlockSamples h;
        (void)yurnlog::read_log_bytes(header_block_, h);
        std::string data = "{\"name\":" + yurnlog::json_string(name_) + ",\"identity\":" +
                           yurnlog::json_string(yurnlog::identity_text(h.header));
        const auto start = yurnlog::header_start(h.header);
        data += ",\"start\":" + (start ? yurnlog::json_string(yurnlog::utc_text(*start, 0) + " UTC")
                                       : std::string("null"));
        data += ",\"channels\":[";
        if (def_ != nullptr)
            for (std::size_t i = 0; i < def_->channels.size(); ++i) {
                const yurnlog::Channel& c = def_->channels[i];
                data += (i ? ",{" : "{") + std::string("\"name\":") + yurnlog::json_string(c.name) +
                        ",\"units\":" + yurnlog::json_string(c.units) +
                        ",\"digits\":" + std::to_string(c.digits) +
                        ",\"flag\":" + (c.flag() ? "true" : "false") + "}";
            }
        data += "],\"plots\":[";
        if (def_ != nullptr) {
            const auto groups = def_->plot_groups();
            for (std::size_t g = 0; g < groups.size(); ++g) {
                data += (g ? ",{" : "{") + std::string("\"title\":") +
                        yurnlog::json_string(groups[g].title) + ",\"channels\":[";
                for (std::size_t k = 0; k < groups[g].channels.size(); ++k)
                    data += (k ? "," : "") + std::to_string(groups[g].channels[k]);
                data += "]}";
            }
        }
        data += "]}";
        Event e;
        e.recording = name_;
        e.text = "event: recording\ndata: " + data + "\n\n";
        blocks_ = whole > BACKLOG_BLOCKS + 1 ? whole - BACKLOG_BLOCKS : 1;
        const std::lock_guard lock(mutex_);
        recording_event_ = e.text;
        current_ = name_;
        publish(std::move(e));
        resume_all();
    }
    std::vector<uint8_t> bytes(2 * yurnlog::BLOCK_SIZE);
    std::copy(header_block_.begin(), header_block_.end(), bytes.begin());
    bool any = false;
    for (; blocks_ < whole; ++blocks_) {
        const auto at = static_cast<off_t>(blocks_ * yurnlog::BLOCK_SIZE);
        if (::pread(fd_, bytes.data() + yurnlog::BLOCK_SIZE, yurnlog::BLOCK_SIZE, at) !=
            static_cast<ssize_t>(yurnlog::BLOCK_SIZE))
            break;
        BlockSamples b;
        (void)yurnlog::read_log_bytes(bytes, b);
        std::string data = "{\"block\":" + std::to_string(blocks_) + ",\"t\":[";
        for (std::size_t i = 0; i < b.times.size(); ++i)
            data += (i ? "," : "") + std::to_string(b.times[i]);
        data += def_ != nullptr ? "],\"v\":[" : "],\"x\":[";
        for (std::size_t i = 0; i < b.bytes.size(); ++i) {
            if (i) data += ',';
            if (def_ == nullptr) {
                data += '"' + hex(b.bytes[i]) + '"';
                continue;
            }
            data += '[';
            const bool fits = b.bytes[i].size() == def_->sample_size;
            for (std::size_t k = 0; k < def_->channels.size(); ++k) {
                if (k) data += ',';
                const yurnlog::Channel& c = def_->channels[k];
                yurnlog::number(data, fits ? c.decode(b.bytes[i]) : NAN, c.digits);
            }
            data += ']';
        }
        data += "]}";
        Event e;
        e.recording = name_;
        e.block = static_cast<int64_t>(blocks_);
        e.text = "id: " + name_ + "/" + std::to_string(blocks_) + "\nevent: block\ndata: " + data +
                 "\n\n";
        const std::lock_guard lock(mutex_);
        publish(std::move(e));
        any = true;
    }
    if (any) {
        last_block_ms_ = now_ms;
        const std::lock_guard lock(mutex_);
        resume_all();
    }
}

void Feed::tick(int64_t now_ms) {
    if (now_ms < next_status_ms_) return;
    next_status_ms_ = now_ms + STATUS_INTERVAL_MS;
    Event e;
    char silent[32];
    std::snprintf(silent, sizeof silent, "%.1f",
                  static_cast<double>(now_ms - std::max<int64_t>(last_block_ms_, 0)) / 1000.0);
    e.text = "event: status\ndata: {\"recording\":" +
             (name_.empty() ? std::string("null") : yurnlog::json_string(name_)) +
             ",\"silent_s\":" + silent + "}\n\n";
    const std::lock_guard lock(mutex_);
    publish(std::move(e));
    resume_all();
}

void Feed::publish(Event e) {
    e.seq = next_seq_++;
    ring_bytes_ += e.text.size();
    ring_.push_back(std::move(e));
    while (ring_.size() > RING_EVENTS || ring_bytes_ > RING_BYTES) {
        ring_bytes_ -= ring_.front().text.size();
        ring_.pop_front();
    }
}

void Feed::resume_all() {
    for (const auto& s : streams_)
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
}

std::shared_ptr<Stream> Feed::open(MHD_Connection* c, const std::string& last_event_id,
                                   std::string peer) {
    auto s = std::make_shared<Stream>();
    s->connection = c;
    s->peer = std::move(peer);
    // A browser that lost its stream tries again after two seconds.
    s->preface = "retry: 2000\n\n";
    const std::lock_guard lock(mutex_);
    s->next = next_seq_;
    const auto resumed = std::find_if(ring_.begin(), ring_.end(), [&](const Event& e) {
        return e.block >= 0 && e.recording + "/" + std::to_string(e.block) == last_event_id;
    });
    if (!last_event_id.empty() && resumed != ring_.end()) {
        s->next = resumed->seq + 1;
    } else {
        // The current recording, then its blocks still in the ring.
        s->preface += recording_event_;
        const auto first = std::find_if(ring_.begin(), ring_.end(), [&](const Event& e) {
            return e.block >= 0 && e.recording == current_;
        });
        if (first != ring_.end()) s->next = first->seq;
    }
    streams_.push_back(s);
    return s;
}

long Feed::read(Stream& s, char* buf, std::size_t max) {
    const std::lock_guard lock(mutex_);
    if (stopping_) return -1;
    std::size_t n = 0;
    if (!s.preface.empty()) {
        n = std::min(max, s.preface.size());
        std::memcpy(buf, s.preface.data(), n);
        s.preface.erase(0, n);
    }
    while (n < max && s.next < next_seq_) {
        if (ring_.empty() || s.next < ring_.front().seq) {
            if (n > 0) break;
            std::fprintf(stderr, "pellomar-web: %s: the live stream fell behind; dropped\n",
                         s.peer.c_str());
            return -1;
        }
        const Event& e = ring_[s.next - ring_.front().seq];
        const std::size_t k = std::min(max - n, e.text.size() - s.sent);
        std::memcpy(buf + n, e.text.data() + s.sent, k);
        n += k;
        s.sent += k;
        if (s.sent == e.text.size()) {
            s.sent = 0;
            ++s.next;
        }
    }
    if (n == 0) {
        s.suspended = true;
        MHD_suspend_connection(s.connection);
    }
    return static_cast<long>(n);
}

void Feed::close(const std::shared_ptr<Stream>& s) {
    const std::lock_guard lock(mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
}

void Feed::stop() {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    resume_all();
}

std::size_t Feed::streams() const {
    const std::lock_guard lock(mutex_);
    return streams_.size();
}

std::string Feed::current() const {
    const std::lock_guard lock(mutex_);
    return current_;
}

} // namespace pellomar_web
