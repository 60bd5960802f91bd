// yurnlog watch: a terminal dashboard of the recording being made, for a
// look over ssh while someone else drives. Drawn with ncurses, which sends
// only what changed; the terminal is given back on every way out.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <curses.h>
#include <deque>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

#include "block_walker.h"
#include "cli.h"
#include "log_follow.h"

namespace yurnlog::cli {

namespace {

// Follows the newest recording in a folder and redraws a full-screen summary of it. watch() sets
// up the follower, the signals and the screen; run() then waits for new data, keys or a signal,
// and the follower's process() reports what it reads to the Dashboard, which stores it and marks
// itself changed. Drawing is separate from that and limited in rate, so many samples can share one
// redraw. The screen must be given back before an error is printed or a signal is raised again,
// which is why it lives in a scope of its own.
constexpr std::string_view watch_help =
    R"(Usage: yurnlog watch [--channels DEF] DIR
A terminal dashboard of the newest recording in DIR, as it is recorded:
the ECU's identity and the recording's name; each channel's name, value,
unit, and its lowest and highest value in the recording, with a bar in
that range; the samples a second, the time since the last one ("ECU
silent for 12 s" when the logger is idle), and the free space on the card.
Without --channels the sample's bytes are shown. 'q' quits.

      --channels DEF  the samples as the channels of the definition DEF
  -h, --help          show this help

Needs a terminal; 'yurnlog follow DIR' prints the same samples as lines.
Exit status: 0 after 'q', 2 when DIR cannot be followed.
)";

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// At most five screens a second: a block lands every 0.22 s at the line's
// pace, so each one is shown, and a slow ssh link is not flooded.
constexpr auto REDRAW_INTERVAL = 200ms;
// No sample for this long: the logger is idle (a block lands every 0.22 s
// while the ECU answers).
constexpr auto SILENT_AFTER = 2s;

// Zero means that no signal has come, as signal numbers are positive. A handler may portably write
// little else than an object of this type.
volatile std::sig_atomic_t stop_signal = 0;
// Only notes the signal. Giving the terminal back takes curses calls, which must not be made
// inside a handler, so run() sees the number and returns.
extern "C" void on_stop_signal(int sig) {
    stop_signal = sig;
}

// One row of the channel list. NAN means no reading yet. The order of the first three fields
// matters, as rows are made from braced lists of name, units and digits.
struct Shown {
    std::string name;
    std::string units;
    int digits = 0;
    double value = NAN;
    double min = NAN;
    double max = NAN;
};

// Holds the state that is drawn, filled by the follower's callbacks. The definition is borrowed
// and must outlive the board; without one, the rows are the raw bytes.
class Dashboard : public FollowListener {
  public:
    explicit Dashboard(const Definition* def) : def_(def) {}

    // Starts the rows, the range, the timeline and the count afresh, so that lowest and highest
    // belong to this recording alone. The defect count, the last finding and the time of the last
    // sample carry over from the one before.
    void on_recording(const std::string& path, const Header& header) override {
        const std::size_t slash = path.find_last_of('/');
        name_ = terminal_text(slash == std::string::npos ? path : path.substr(slash + 1));
        identity_ = terminal_text(identity_text(header));
        shown_.clear();
        if (def_)
            for (const Channel& c : def_->channels) shown_.push_back({c.name, c.units, c.digits});
        timeline_ = Timeline();
        recent_.clear();
        samples_ = 0;
        changed_ = true;
    }

    void on_sample(const Sample& s) override {
        // Such a sample cannot be decoded, so only the reason is kept: it is not counted and does
        // not move the time of the last sample.
        if (def_ && s.bytes.size() != def_->sample_size) {
            trouble_ = def_->check_sample_size(s.bytes.size());
            return;
        }
        // Without a definition there is a row a byte, b0, b1 and so on, up to the longest sample
        // seen. After one of 3 bytes and one of 2, the row b2 stays and its value becomes NAN.
        if (!def_ && shown_.size() < s.bytes.size())
            for (std::size_t i = shown_.size(); i < s.bytes.size(); ++i)
                shown_.push_back({format("b%zu", i), "", 0});
        for (std::size_t i = 0; i < shown_.size(); ++i) {
            Shown& c = shown_[i];
            c.value = def_ ? def_->channels[i].decode(s.bytes)
                           : (i < s.bytes.size() ? static_cast<double>(s.bytes[i]) : NAN);
            // The row then shows a dash, but the range seen so far stays.
            if (!std::isfinite(c.value)) continue;
            // The first number has to be taken as it is, because std::min and std::max return
            // their first argument when that is NAN, and the range would never start.
            c.min = std::isnan(c.min) ? c.value : std::min(c.min, c.value);
            c.max = std::isnan(c.max) ? c.value : std::max(c.max, c.value);
        }
        // The rate is counted in the ECU's own time, over its last second.
        const int64_t t = timeline_.next(s.timestamp_ms);
        // recent_ keeps the times after t - 1000, so its size is the samples a second. At t = 5000
        // a sample at 4000 is dropped and one at 4001 stays.
        recent_.push_back(t);
        while (!recent_.empty() && recent_.front() <= t - 1000) recent_.pop_front();
        ++samples_;
        // Taken from this machine's steady clock when the sample is read, so that the silence can
        // be measured without the ECU's clock.
        last_sample_ = Clock::now();
        changed_ = true;
    }

    // Every finding replaces the text at the foot of the screen, but only defects are counted.
    void on_finding(const std::string& /*path*/, const Finding& f) override {
        if (f.severity == Severity::defect) ++defects_;
        trouble_ = terminal_text(describe(name_, f));
        changed_ = true;
    }

    // When the last sample already in the file was written, for a recording
    // taken from its start.
    void last_written(Clock::time_point when) { last_sample_ = when; }
    // Reads and clears the mark in one step, so that each change asks for one redraw.
    bool take_changed() { return std::exchange(changed_, false); }

    void draw(const std::string& dir) const;

  private:
    const Definition* def_;
    std::string name_;
    std::string identity_;
    std::vector<Shown> shown_;
    Timeline timeline_;
    std::deque<int64_t> recent_;
    uint64_t samples_ = 0;
    uint64_t defects_ = 0;
    std::optional<Clock::time_point> last_sample_;
    std::string trouble_;
    bool changed_ = true;
};

std::string number_text(double v, int digits) {
    if (!std::isfinite(v)) return "-";
    return format("%.*f", std::clamp(digits, 0, 9), v);
}

// Goes up in steps of 1000, not 1024, and stops at TB: 15300000000 becomes "15.3 GB", 999 stays
// "999 B".
std::string bytes_text(double bytes) {
    static constexpr std::array<const char*, 5> units{"B", "kB", "MB", "GB", "TB"};
    std::size_t u = 0;
    while (bytes >= 1000 && u + 1 < units.size()) {
        bytes /= 1000;
        ++u;
    }
    return format(u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
}

// Text cut to the columns left on its line.
void put(int y, int x, const std::string& text, int max_cols) {
    if (max_cols <= 0) return;
    mvaddnstr(y, x, text.c_str(), static_cast<int>(text.size()));
    if (static_cast<int>(text_width(text)) > max_cols) {
        move(y, x + max_cols);
        clrtoeol();
    }
}

// Paints the whole screen anew each time. erase() only blanks the copy in memory, and refresh()
// works out what differs from the terminal and sends that.
void Dashboard::draw(const std::string& dir) const {
    int rows = 0;
    int cols = 0;
    // Asked on every redraw, so the layout follows a resized terminal.
    getmaxyx(stdscr, rows, cols);
    erase();
    attron(A_BOLD);
    put(0, 0, "yurnlog watch " + terminal_text(dir), cols);
    attroff(A_BOLD);
    if (name_.empty()) {
        put(2, 0, "No recording yet: waiting for the logger to start one.", cols);
        refresh();
        return;
    }
    put(1, 0, "ECU: " + identity_, cols);
    put(2, 0, "Recording: " + name_ + format(" (%llu samples)", (unsigned long long)samples_),
        cols);
    const auto now = Clock::now();
    // recent_ shrinks only when a new sample comes, so its size says nothing during a silence; the
    // rate is therefore not shown here.
    if (!last_sample_ || now - *last_sample_ >= SILENT_AFTER) {
        const auto silent =
            last_sample_
                ? std::chrono::duration_cast<std::chrono::seconds>(now - *last_sample_).count()
                : 0;
        attron(A_BOLD);
        put(3, 0,
            last_sample_ ? format("ECU silent for %lld s", (long long)silent)
                         : std::string("ECU silent: no sample yet"),
            cols);
        attroff(A_BOLD);
    } else {
        const double ago = std::chrono::duration<double>(now - *last_sample_).count();
        put(3, 0, format("%zu samples a second, last %.1f s ago", recent_.size(), ago), cols);
    }
    struct statvfs vfs {};
    // f_bavail is what an ordinary user may still fill, counted in units of f_frsize. If the call
    // fails, the line is left out.
    if (::statvfs(dir.c_str(), &vfs) == 0)
        put(4, 0,
            "Card: " +
                bytes_text(static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize)) +
                " free of " +
                bytes_text(static_cast<double>(vfs.f_blocks) * static_cast<double>(vfs.f_frsize)),
            cols);

    // The least widths are those of the headings "channel" and "unit".
    int name_w = 7;
    int units_w = 4;
    for (const Shown& c : shown_) {
        name_w = std::max(name_w, static_cast<int>(text_width(c.name)));
        units_w = std::max(units_w, static_cast<int>(text_width(c.units)));
    }
    name_w = std::min(name_w, 24);
    units_w = std::min(units_w, 10);
    constexpr int number_w = 11;
    // The 5 is the four spaces between the columns and one before the bar. With widths 7 and 4 the
    // bar starts at 49, and a terminal of 80 columns leaves it 30.
    const int bar_x = name_w + units_w + 3 * number_w + 5;
    const int bar_w = std::min(cols - bar_x - 1, 40);
    attron(A_UNDERLINE);
    put(6, 0,
        format("%-*s %*s %-*s %*s %*s", name_w, "channel", number_w, "value", units_w, "unit",
               number_w, "min", number_w, "max"),
        cols);
    attroff(A_UNDERLINE);
    // The last lines are kept for a finding; channels that do not fit are
    // counted instead.
    const int last_row = rows - (trouble_.empty() ? 1 : 2);
    int y = 7;
    for (std::size_t i = 0; i < shown_.size(); ++i, ++y) {
        // The last row shows a channel only if it is the final one. In 24 rows without a finding,
        // 17 channels just fit; with 20, row 23 says that 4 more are left.
        if (y >= last_row && i + 1 < shown_.size()) {
            put(y, 0,
                format("... %zu more channels (a taller terminal shows them)", shown_.size() - i),
                cols);
            break;
        }
        if (y > last_row) break;
        const Shown& c = shown_[i];
        put(y, 0,
            format("%-*.*s %*s %-*.*s %*s %*s", name_w, name_w, terminal_text(c.name).c_str(),
                   number_w, number_text(c.value, c.digits).c_str(), units_w, units_w,
                   terminal_text(c.units).c_str(), number_w, number_text(c.min, c.digits).c_str(),
                   number_w, number_text(c.max, c.digits).c_str()),
            cols);
        // A finite value has already gone into min and max in on_sample, so those are numbers here
        // too.
        if (bar_w >= 4 && std::isfinite(c.value)) {
            const double span = c.max - c.min;
            // A channel that has not changed yet has no span; the full bar avoids dividing zero by
            // zero. With a range of 20 to 100, a value of 40 fills a quarter, 10 of 40 columns.
            const double part = span > 0 ? (c.value - c.min) / span : 1.0;
            const int filled = static_cast<int>(std::lround(std::clamp(part, 0.0, 1.0) * bar_w));
            mvhline(y, bar_x, ' ' | A_REVERSE, filled);
            mvhline(y, bar_x + filled, '.', bar_w - filled);
        }
    }
    if (!trouble_.empty()) {
        attron(A_BOLD);
        put(rows - 1, 0,
            (defects_ > 0 ? format("%llu defects; last: ", (unsigned long long)defects_) : "") +
                trouble_,
            cols);
        attroff(A_BOLD);
    }
    refresh();
}

// The terminal in the dashboard's modes while it lives, given back as it
// was when it goes (a return, an exception, a signal that ends the loop).
class Screen {
  public:
    Screen() {
        // initscr() would end the program itself on an unknown terminal; newterm() returns null,
        // so watch() can print its own message.
        screen_ = newterm(nullptr, stdout, stdin);
        if (screen_ == nullptr) return;
        cbreak();
        noecho();
        // Makes getch() return ERR at once when no key is waiting, which ends the loop over the
        // keys in run().
        nodelay(stdscr, TRUE);
        keypad(stdscr, TRUE);
        curs_set(0);
    }
    ~Screen() {
        if (screen_ == nullptr) return;
        // endwin() restores the terminal's modes and has to come before the screen is freed.
        endwin();
        delscreen(screen_);
    }
    // A copy would end and free the same screen twice.
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    [[nodiscard]] bool ok() const { return screen_ != nullptr; }

  private:
    SCREEN* screen_ = nullptr;
};

// What ended the loop: quit gives exit status 0, signal is raised again, and failed prints an
// error.
enum class Outcome : uint8_t { quit, signal, failed };

Outcome run(Follower& follower, Dashboard& board, const std::string& dir,
            const sigset_t& unblocked) {
    // Set one interval back so that the first screen is drawn without delay.
    auto last_draw = Clock::now() - REDRAW_INTERVAL;
    bool dirty = true;
    for (;;) {
        const auto now = Clock::now();
        if (board.take_changed()) dirty = true;
        // The time since the last sample counts on in seconds.
        if (now - last_draw >= 1s) dirty = true;
        if (dirty && now - last_draw >= REDRAW_INTERVAL) {
            board.draw(dir);
            last_draw = now;
            dirty = false;
        }
        // Sleeps until the next redraw is due: the rest of the 200 ms if something changed, else
        // the rest of the second. A change 50 ms after a redraw waits 150 ms.
        const auto wait = dirty ? last_draw + REDRAW_INTERVAL - now : last_draw + 1s - now;
        // The cast drops fractions, so 1 ms is added lest the loop wake just too early and spin.
        // ppoll rejects a negative time, hence the floor of 0.
        const auto ms = std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1);
        const timespec timeout{static_cast<time_t>(ms / 1000),
                               static_cast<long>(ms % 1000) * 1000000};
        std::array<pollfd, 2> fds{{{follower.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}}};
        // The stop signals are let in only while waiting here, so that one
        // that comes between the check and the wait is not slept through.
        const int n = ::ppoll(fds.data(), fds.size(), &timeout, &unblocked);
        // Looked at before the result, because the signal itself makes ppoll fail with EINTR and
        // the loop would go round once more.
        if (stop_signal != 0) return Outcome::signal;
        if (n < 0) {
            if (errno == EINTR) continue; // a resize: getch() tells it
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        // The terminal has gone away; going on would make every later wait return at once.
        if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) return Outcome::quit;
        for (int ch = getch(); ch != ERR; ch = getch()) {
            if (ch == 'q' || ch == 'Q') return Outcome::quit;
            if (ch == KEY_RESIZE) dirty = true;
        }
        if ((fds[0].revents & POLLIN) != 0 && !follower.process()) return Outcome::failed;
    }
}

int watch(const Args& a) {
    if (a.files.size() != 1) return usage_error("watch", "expected one folder");
    if (::isatty(STDOUT_FILENO) == 0 || ::isatty(STDIN_FILENO) == 0) {
        std::fprintf(stderr,
                     "yurnlog watch: %s is not a terminal; 'yurnlog follow %s' prints "
                     "the samples as lines\n",
                     ::isatty(STDOUT_FILENO) == 0 ? "standard output" : "standard input",
                     a.files[0].c_str());
        return EXIT_TROUBLE;
    }
    std::optional<Definition> def;
    if (a.channels) {
        def = definition("watch", *a.channels);
        if (!def) return EXIT_TROUBLE;
    }
    const std::string& dir = a.files[0];
    // The board points into def and the follower is given the board, so the three are declared in
    // this order and destroyed in reverse.
    Dashboard board(def ? &*def : nullptr);
    // From the start, so that the lowest and highest values are the
    // recording's.
    Follower follower(dir, board, FollowOptions{.from_start = true});
    if (!follower.start()) {
        std::fprintf(stderr, "yurnlog watch: %s\n", follower.error().c_str());
        return EXIT_TROUBLE;
    }
    struct stat st {};
    // The file's time is on the wall clock, the board's on the steady one, so only the age is
    // carried over: a file last written 12 s ago shows 12 s of silence at once. A time in the
    // future counts as age 0. This must follow start(), as samples read there are stamped with the
    // present.
    if (!follower.current().empty() && ::stat(follower.current().c_str(), &st) == 0) {
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        const auto age = std::chrono::system_clock::now() - written;
        board.last_written(Clock::now() - std::chrono::duration_cast<Clock::duration>(std::max(
                                              age, std::chrono::system_clock::duration{})));
    }

    // SIGINT, SIGTERM and SIGHUP end the loop, which gives the terminal back
    // before the signal ends the program as it would have.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
    sigset_t unblocked;
    // Blocked before the handlers are installed, so a signal in between stays pending. The former
    // mask is kept for ppoll and for the end.
    sigprocmask(SIG_BLOCK, &stops, &unblocked);
    struct sigaction act {};
    act.sa_handler = on_stop_signal;
    sigemptyset(&act.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &act, nullptr);

    // ncurses takes the character encoding from the locale, so this has to come before the screen
    // is opened.
    std::setlocale(LC_ALL, "");
    Outcome outcome = Outcome::failed;
    std::string error;
    {
        Screen screen;
        if (!screen.ok()) {
            std::fprintf(stderr, "yurnlog watch: cannot draw on this terminal (TERM=%s)\n",
                         std::getenv("TERM") ? std::getenv("TERM") : "");
            return EXIT_TROUBLE;
        }
        // Caught here so that the message is printed after the screen is gone, not drawn over by
        // it. outcome is still failed then.
        try {
            outcome = run(follower, board, dir, unblocked);
            if (outcome == Outcome::failed) error = follower.error();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (outcome == Outcome::signal) {
        const int sig = stop_signal;
        // The default action comes back first, then the old mask, since a blocked signal would
        // only stay pending. The caller then sees a program ended by that signal.
        std::signal(sig, SIG_DFL);
        sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        std::raise(sig);
    }
    if (outcome == Outcome::quit) return EXIT_SOUND;
    std::fprintf(stderr, "yurnlog watch: %s\n", error.c_str());
    return EXIT_TROUBLE;
}

} // namespace

const Command watch_command{"watch", watch_help, watch};

} // namespace yurnlog::cli
