// live: see live.h.
#include "live.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <microhttpd.h>
#include <span>

#include "http_rules.h"
#include "recording.h"
#include "report.h"
#include "yurnlog_reader.h"

namespace pellomar_web {

namespace {

// Turns what the Follower reads into Server-Sent Events and hands them to the open streams. On the
// main loop update() runs the Follower, whose callbacks gather a block's samples as JSON text in
// times_ and values_, without a lock since that thread alone uses them. on_block() closes the text
// into an Event, and publish() puts it into the ring under mutex_. On the server's thread read()
// copies from that ring at each stream's own place and suspends a connection that has had
// everything; the next resume_all() wakes it.
std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace

Feed::Feed(std::string dir, const yurnlog::Definition* def)
    : def_(def), follower_(std::move(dir), *this) {}

bool Feed::start(std::string& error) {
    if (follower_.start()) return true;
    error = follower_.error();
    return false;
}

void Feed::update(int64_t now_ms) {
    // The first call starts the clock of silence, so that with no block yet tick() counts from
    // here and not from the monotonic clock's zero.
    if (last_block_ms_ < 0) last_block_ms_ = now_ms;
    published_ = false;
    // told_ holds the last error printed, so that one which persists from round to round is not
    // printed each time.
    if (!follower_.process() && follower_.error() != told_) {
        told_ = follower_.error();
        std::fprintf(stderr, "pellomar-web: %s\n", told_.c_str());
    }
    // Set by on_recording() and on_block() during process(): the streams are woken once for the
    // whole batch, not once an event.
    if (published_) {
        last_block_ms_ = now_ms;
        const std::lock_guard lock(mutex_);
        resume_all();
    }
}

void Feed::on_recording(const std::string& path, const yurnlog::Header& header) {
    const std::size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only what the listing would serve is shown (a name becomes an event's id).
    if (!is_recording_name(name_)) name_.clear();
    // Samples gathered for the former recording but not yet closed into a block must not run into
    // the new one's first block.
    timeline_ = {};
    times_.clear();
    values_.clear();
    if (name_.empty()) return;
    std::string data = "{\"name\":" + yurnlog::json_string(name_) +
                       ",\"identity\":" + yurnlog::json_string(yurnlog::identity_text(header));
    const auto start = yurnlog::header_start(header);
    data += ",\"start\":" + (start ? yurnlog::json_string(yurnlog::utc_text(*start, 0) + " UTC")
                                   : std::string("null"));
    data += ",\"channels\":[";
    if (def_ != nullptr)
        for (std::size_t i = 0; i < def_->channels.size(); ++i) {
            const yurnlog::Channel& c = def_->channels[i];
            data += i ? ",{" : "{";
            data += "\"name\":" + yurnlog::json_string(c.name) +
                    ",\"units\":" + yurnlog::json_string(c.units) +
                    ",\"digits\":" + std::to_string(c.digits) +
                    ",\"flag\":" + (c.flag() ? "true" : "false") + "}";
        }
    // A plot names its channels by their index in the "channels" array above, so both lists must
    // keep the definition's order.
    data += "],\"plots\":[";
    if (def_ != nullptr) {
        const auto groups = def_->plot_groups();
        for (std::size_t g = 0; g < groups.size(); ++g) {
            data += g ? ",{" : "{";
            data += "\"title\":" + yurnlog::json_string(groups[g].title) + ",\"channels\":[";
            for (std::size_t k = 0; k < groups[g].channels.size(); ++k) {
                if (k) data += ',';
                data += std::to_string(groups[g].channels[k]);
            }
            data += "]}";
        }
    }
    data += "]}";
    Event e;
    e.recording = name_;
    e.text = "event: recording\ndata: " + data + "\n\n";
    const std::lock_guard lock(mutex_);
    // Kept outside the ring, which may have dropped the event by the time a new stream needs to
    // learn the channels.
    recording_event_ = e.text;
    current_ = name_;
    publish(std::move(e));
    published_ = true;
}

void Feed::on_sample(const yurnlog::Sample& s) {
    if (name_.empty()) return;
    const int64_t t = timeline_.next(s.timestamp_ms);
    if (!times_.empty()) {
        times_ += ',';
        values_ += ',';
    }
    times_ += std::to_string(t);
    if (def_ == nullptr) {
        values_ += '"';
        values_ += hex(s.bytes);
        values_ += '"';
        return;
    }
    values_ += '[';
    // A sample of another size cannot be decoded by this definition: each channel then gets NAN,
    // so that the row keeps its place and its width.
    const bool fits = s.bytes.size() == def_->sample_size;
    for (std::size_t k = 0; k < def_->channels.size(); ++k) {
        if (k) values_ += ',';
        const yurnlog::Channel& c = def_->channels[k];
        yurnlog::number(values_, fits ? c.decode(s.bytes) : NAN, c.digits);
    }
    values_ += ']';
}

void Feed::on_block(uint64_t block, std::size_t /*samples*/) {
    if (name_.empty()) return;
    Event e;
    e.recording = name_;
    e.block = static_cast<int64_t>(block);
    // The id is what open() looks for when a browser returns: block 12 of a.yurnlog has the id
    // "a.yurnlog/12". The values go out as "v" when decoded and as "x" when they are hex strings.
    e.text = "id: " + name_ + "/" + std::to_string(block) +
             "\nevent: block\ndata: {\"block\":" + std::to_string(block) + ",\"t\":[" + times_ +
             (def_ != nullptr ? "],\"v\":[" : "],\"x\":[") + values_ + "]}\n\n";
    times_.clear();
    values_.clear();
    const std::lock_guard lock(mutex_);
    publish(std::move(e));
    published_ = true;
}

void Feed::on_finding(const std::string& path, const yurnlog::Finding& finding) {
    std::fprintf(stderr, "pellomar-web: %s\n", yurnlog::describe(path, finding).c_str());
}

void Feed::tick(int64_t now_ms) {
    // next_status_ms_ starts at 0, so the first call sends a status at once.
    if (now_ms < next_status_ms_) return;
    next_status_ms_ = now_ms + STATUS_INTERVAL_MS;
    Event e;
    char silent[32];
    // With the last block at 10000 ms and now_ms at 12500 this gives "2.5".
    std::snprintf(silent, sizeof silent, "%.1f",
                  static_cast<double>(now_ms - std::max<int64_t>(last_block_ms_, 0)) / 1000.0);
    e.text = "event: status\ndata: {\"recording\":" +
             (name_.empty() ? std::string("null") : yurnlog::json_string(name_)) +
             ",\"silent_s\":" + silent + "}\n\n";
    const std::lock_guard lock(mutex_);
    publish(std::move(e));
    resume_all();
}

// The numbers rise by one with each event and events leave only at the front, so the ring holds an
// unbroken run of them; read() finds an event by subtraction and relies on this.
void Feed::publish(Event e) {
    e.seq = next_seq_++;
    ring_bytes_ += e.text.size();
    ring_.push_back(std::move(e));
    // Either limit evicts: a 513th event drops the oldest even when the texts are small. An event
    // larger than RING_BYTES would drop out itself and leave the ring empty, which read() allows
    // for.
    while (ring_.size() > RING_EVENTS || ring_bytes_ > RING_BYTES) {
        ring_bytes_ -= ring_.front().text.size();
        ring_.pop_front();
    }
}

void Feed::resume_all() {
    // Only connections that read() suspended are resumed, and the flag is cleared so that each
    // suspension is matched by one resume.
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
    // Where nothing below applies, the stream gets only what is published from now on.
    s->next = next_seq_;
    const auto resumed = std::find_if(ring_.begin(), ring_.end(), [&](const Event& e) {
        return e.block >= 0 && e.recording + "/" + std::to_string(e.block) == last_event_id;
    });
    if (!last_event_id.empty() && resumed != ring_.end()) {
        // The browser has this block already, so it goes on with the event after it and needs no
        // "recording" event.
        s->next = resumed->seq + 1;
    } else {
        // The current recording, then its blocks still in the ring.
        s->preface += recording_event_;
        // Starting at the first block, not at the ring's start, avoids sending the "recording"
        // event twice, as the preface has it already.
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
    // Fills the buffer across event borders. With 60 bytes of room and an event of 100, 60 are
    // copied and s.sent becomes 60; the next call copies the other 40, sets s.sent to 0 and moves
    // on.
    while (n < max && s.next < next_seq_) {
        // The event due has left the ring. Bytes already copied in this call are delivered first;
        // the next call then finds the same state with n at 0 and ends the stream.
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
    // Suspending under the same lock that publish() needs means no event can arrive between
    // finding nothing and going to sleep, which would leave the stream asleep beside it.
    if (n == 0) {
        s.suspended = true;
        MHD_suspend_connection(s.connection);
    }
    return static_cast<long>(n);
}

// Drops the feed's share of the stream, so that resume_all() no longer touches its connection.
void Feed::close(const std::shared_ptr<Stream>& s) {
    const std::lock_guard lock(mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
}

void Feed::stop() {
    // The flag is set before the streams are woken: each finds it in its next read() and ends
    // there instead of being suspended again.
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
