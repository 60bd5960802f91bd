// yurnlog follow: the samples of the recording being made, printed as each
// block lands, as csv prints them or as one JSON object a line.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "cli.h"
#include "csv_rows.h"
#include "log_follow.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view follow_help =
    R"(Usage: yurnlog follow [--channels DEF] [--json] [--from-start] DIR|FILE
Print the realtime samples of the newest recording in DIR as they are
recorded: each sample as soon as its block is in the file, and the next
recording as soon as the logger starts it. The rows are those of
'yurnlog csv' (with --channels, those of 'yurnlog csv --channels'), with
'# recording NAME' and the heading row before each recording's first.
Given a FILE, only that recording is followed, until a newer one appears
beside it. Defects in the blocks that land are told on standard error as
'yurnlog verify' tells them, and following goes on.

      --channels DEF  the samples as the channels of the definition DEF
      --json          one JSON object a line: {"class":"recording",...}
                      for each recording (its name and identity), then
                      {"class":"sample",...} for each sample (the
                      recording's name, time_ms since its start, and the
                      channels by name, or the bytes in hex)
      --from-start    begin with the recording's first sample instead of
                      with the blocks that land after the start
  -h, --help          show this help

Ends on SIGINT or when its output is closed. Exit status: 0 when a FILE was
followed to its end and was sound, 1 when a defect was found, 2 when DIR or
FILE cannot be followed.
)";

using Json = nlohmann::ordered_json;

// Unlike the base name csv uses, this keeps the extension: "logs/a.yurnlog" gives "a.yurnlog".
std::string base_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A value as the CSV shows it, rounded to the channel's decimals; null
// when it is no number.
Json value_json(double v, int digits) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return nullptr;
    // A whole number is written as one ("gear":3, not 3.0).
    if (digits <= 0 && std::fabs(v) < 0x1p53) return static_cast<int64_t>(std::llround(v));
    // With 2 digits, 12.3456 becomes 1234.56, rounds to 1235 and gives 12.35. Whole-number
    // channels come here only from 2^53 upwards, where a double has no fraction left to round.
    const double scale = std::pow(10.0, digits);
    const double rounded = std::round(v * scale) / scale;
    // For a huge value the multiplication can overflow to infinity; the value is then given
    // unrounded.
    return std::isfinite(rounded) ? rounded : v;
}

// Turns the follower's events into text or JSON lines. on_recording() has to come before the first
// on_sample(): it resets what belongs to one recording and, with a definition, creates the row
// writer that on_sample() uses unchecked. Only defects_ lasts over all recordings.
class Printer : public FollowListener {
  public:
    Printer(Output& out, const Definition* def, bool json) : out_(out), def_(def), json_(json) {}

    void on_recording(const std::string& path, const Header& header) override {
        name_ = base_name_of(path);
        timeline_ = Timeline();
        heading_due_ = true;
        size_told_ = false;
        if (json_) {
            auto field = [&](HeaderLine line) {
                // A line the header lacks becomes null, so the keys are the same for every
                // recording.
                const auto& v = header[line];
                return v ? Json(*v) : Json(nullptr);
            };
            const auto start = header_start(header);
            Json j;
            j["class"] = "recording";
            j["name"] = name_;
            j["serial"] = field(HeaderLine::serial_number);
            j["version"] = field(HeaderLine::version);
            j["signature"] = field(HeaderLine::signature);
            j["compilation_time"] = field(HeaderLine::compilation_time);
            j["start_utc"] = start ? Json(utc_text(*start, 0).substr(0, 19)) : Json(nullptr);
            line(j);
            return;
        }
        out_.put("# recording ");
        out_.put(name_);
        out_.put('\n');
        if (def_) {
            // emplace() replaces the writer of the previous recording, so nothing of its state
            // carries over.
            channel_rows_.emplace(out_, *def_, std::nullopt);
            channel_rows_->heading();
            // The definition alone settles the columns, so the heading can be printed at once.
            // Bytes have to wait for a sample to tell the width.
            heading_due_ = false;
        }
    }

    void on_sample(const Sample& s) override {
        // decode() needs the sample to hold each channel's bytes, so a sample of another size is
        // dropped before any channel is read. The reason is told once for each recording, and
        // following goes on.
        if (def_ && s.bytes.size() != def_->sample_size) {
            if (!size_told_)
                std::fprintf(stderr, "yurnlog follow: %s: %s\n", name_.c_str(),
                             def_->check_sample_size(s.bytes.size()).c_str());
            size_told_ = true;
            return;
        }
        if (json_)
            sample_json(s);
        else if (def_)
            channel_rows_->row(s);
        else {
            // csv's heading names as many bytes as the longest sample; here
            // the first one's tell, as the logger's are all alike.
            if (heading_due_) {
                byte_rows_.emplace(out_, s.bytes.size());
                byte_rows_->heading();
                heading_due_ = false;
            }
            byte_rows_->row(s);
        }
    }

    void on_finding(const std::string& path, const Finding& f) override {
        // Rows still in the buffer go out first, so that on a terminal the finding appears after
        // the samples printed before it.
        out_.flush();
        std::fprintf(stderr, "%s\n", describe(path, f).c_str());
        // Warnings are printed but leave the exit status alone.
        if (f.severity == Severity::defect) defects_ = true;
    }

    [[nodiscard]] bool defects() const { return defects_; }

  private:
    void sample_json(const Sample& s) {
        Json j;
        j["class"] = "sample";
        j["recording"] = name_;
        j["time_ms"] = timeline_.next(s.timestamp_ms);
        if (def_) {
            // Json is the ordered variant, so the channels appear in the order of the definition
            // rather than by name.
            Json channels = Json::object();
            for (const Channel& c : def_->channels)
                channels[c.name] = value_json(c.decode(s.bytes), c.digits);
            j["channels"] = channels;
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            std::string bytes;
            bytes.reserve(2 * s.bytes.size());
            // The high half of the byte comes first: 0xa7 gives index 10, 'a', then index 7, '7'.
            for (const uint8_t b : s.bytes) {
                bytes += hex[b >> 4];
                bytes += hex[b & 15];
            }
            j["bytes"] = bytes;
        }
        line(j);
    }

    void line(const Json& j) {
        // An indent of -1 keeps the object on one line, which the output format depends on. The
        // replace handler puts U+FFFD for bytes that are not valid UTF-8, where the default would
        // throw.
        out_.put(json_safe(j.dump(-1, ' ', false, Json::error_handler_t::replace)));
        out_.put('\n');
    }

    // The output and the definition are borrowed, so both have to outlive the Printer; follow()
    // declares them before it.
    Output& out_;
    const Definition* def_;
    bool json_;
    std::string name_;
    Timeline timeline_;
    bool heading_due_ = true;
    bool size_told_ = false;
    bool defects_ = false;
    std::optional<ByteRows> byte_rows_;
    std::optional<ChannelRows> channel_rows_;
};

// A reader that went away ends following as it would end any other program
// in a pipe: by SIGPIPE.
[[noreturn]] void output_closed() {
    // A write reports EPIPE only when SIGPIPE did not end the process, so the default action is
    // restored before raising it. _Exit() is reached only if the signal still does not end the
    // process, for instance because it is blocked.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    std::_Exit(EXIT_TROUBLE);
}

// The output written so far; false when it failed for another reason than
// a reader that went away, which is then said.
bool flushed(Output& out) {
    out.flush();
    if (out.error() == 0) return true;
    // Does not return, so the message below is for other errors only.
    if (out.error() == EPIPE) output_closed();
    std::fprintf(stderr, "yurnlog follow: standard output: write error: %s\n",
                 std::strerror(out.error()));
    return false;
}

int follow(const Args& a) {
    if (a.files.size() != 1) return usage_error("follow", "expected one folder or file");
    std::optional<Definition> def;
    if (a.channels) {
        def = definition("follow", *a.channels);
        if (!def) return EXIT_TROUBLE;
    }
    Output out(STDOUT_FILENO);
    Printer printer(out, def ? &*def : nullptr, a.json);
    Follower follower(a.files[0], printer, FollowOptions{.from_start = a.from_start});
    if (!follower.start()) {
        std::fprintf(stderr, "yurnlog follow: %s\n", follower.error().c_str());
        return EXIT_TROUBLE;
    }
    while (!follower.ended()) {
        // Flushed before each wait: poll() has no timeout here, so rows left in the buffer would
        // stay unseen until the next event.
        if (!flushed(out)) return EXIT_TROUBLE;
        // The output is watched too, so that a reader that went away ends
        // following at once, not at the next block.
        std::array<pollfd, 2> fds{{{follower.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            // A signal handler ran during the wait; the loop starts over with the flush.
            if (errno == EINTR) continue;
            std::fprintf(stderr, "yurnlog follow: poll: %s\n", std::strerror(errno));
            return EXIT_TROUBLE;
        }
        // No events were asked for on standard output, but poll() reports POLLERR and POLLHUP
        // regardless. That is how a closed pipe shows up without a write.
        if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) output_closed();
        if (!follower.process()) {
            // Brings out the rows that precede the failure. The result does not matter, as the
            // status is EXIT_TROUBLE either way.
            flushed(out);
            std::fprintf(stderr, "yurnlog follow: %s\n", follower.error().c_str());
            return EXIT_TROUBLE;
        }
    }
    // The last process() may have printed rows after the flush at the top of the loop. A failure
    // here outranks a defect.
    if (!flushed(out)) return EXIT_TROUBLE;
    return printer.defects() ? EXIT_DEFECT : EXIT_SOUND;
}

} // namespace

const Command follow_command{"follow", follow_help, follow};

} // namespace yurnlog::cli
