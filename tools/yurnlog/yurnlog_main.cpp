// yurnlog: the log inspector. Checks that yurnlog files are sound (verify),
// shows what is in them (dump), turns their realtime samples into a CSV
// table (csv) that a spreadsheet, pandas or DuckDB can take, sums up each
// recording (info) and draws it as an HTML page (report). With a channel
// definition (--channels) the samples are read as named, scaled channels.
//
// The findings of verify and dump are their output and go to standard
// output; what keeps a command from doing its job (a usage error, a file
// that cannot be read or written) goes to standard error. The exit status
// is the same for every command: 0 sound, 1 a defect was found, 2 the
// command could not do its job.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "channels.h"
#include "recording.h"
#include "report.h"
#include "yurnlog_reader.h"

#ifndef YURNLOG_VERSION
#define YURNLOG_VERSION "unknown"
#endif

namespace {

using namespace yurnlog;

constexpr int EXIT_SOUND = 0;
constexpr int EXIT_DEFECT = 1;
constexpr int EXIT_TROUBLE = 2;

constexpr std::string_view main_help =
    R"(Usage: yurnlog COMMAND [OPTION]... FILE...
Check, show and export yurnlog files, the logs of the Pellomar ECU logger.

Commands:
  verify FILE...           check that each file is a sound log
  dump [--brief] FILE      show the header and every record
  csv [--out OUT] FILE     write the realtime samples as a CSV table
  csv --channels DEF [--absolute-time] [--out OUT | --out-dir DIR] FILE...
                           the same in named, scaled channels
  info [--channels DEF] [--json] FILE...
                           sum up each recording: identity, start, duration,
                           samples, rate, gaps (and the channels' ranges)
  report --channels DEF -o OUT.html FILE...
                           one HTML page with plots of the channels

Options:
  -h, --help               show this help; 'yurnlog COMMAND --help' for a command
      --version            show the version

Exit status: 0 when every file is sound, 1 when a defect was found,
2 for a usage error or a file that cannot be read.
)";

constexpr std::string_view verify_help =
    R"(Usage: yurnlog verify FILE...
Check that each FILE is a sound yurnlog file: a whole number of 512-byte
blocks, each ended by 0x0A; the ten header lines in order, then zeros; in
every data block whole records back to back and then only zeros; every
record's check right. Each defect is printed with the block, the byte
offset in the file and what is wrong; then one line per file: OK or the
number of defects, the records by kind and the realtime samples.
Unknown record kinds are reported as warnings and do not make a file unsound.

  -h, --help   show this help

Exit status: 0 when every file is sound, 1 when any defect was found,
2 for a usage error or a file that cannot be read.
)";

constexpr std::string_view dump_help =
    R"(Usage: yurnlog dump [--brief] FILE
Show the header fields of FILE, then one line per record: block, offset in
the file, kind, length byte, check status and the bytes after the length
byte in hex. Defects are shown where they are met.

      --brief  leave out the bytes
  -h, --help   show this help

Exit status: 0 when the file is sound, 1 when a defect was found,
2 for a usage error or a file that cannot be read.
)";

constexpr std::string_view csv_help =
    R"(Usage: yurnlog csv [--out OUT] FILE
Write one CSV row per realtime sample of FILE: the timestamp in
milliseconds, then the sample's bytes as numbers 0 to 255. The header row
names the columns: timestamp_ms,b0,b1,... as many as the longest sample of
the file; the rows of shorter samples end in empty cells. A sample whose
record is damaged is left out; defects and the number of samples left out
go to standard error.

      --out OUT  write the table to OUT instead of standard output
  -h, --help     show this help

With --channels DEF, the columns are the channels of the definition DEF,
scaled and named with their units, as 'rpm (RPM)'; the first column is
'time (s)', seconds since the recording began; --absolute-time adds a
column 'utc' with the time of each sample from the recording's start in
its header. Several files need --out-dir DIR: each FILE.yurnlog becomes
DIR/FILE.csv. The definition's sample size must match the recording's.

      --channels DEF     read the samples as the channels of DEF
      --absolute-time    add the UTC time of each sample (with --channels)
      --out-dir DIR      one CSV file a recording in DIR (with --channels)

Exit status: 0 when the file is sound, 1 when a defect was found (the
table holds the sound samples), 2 for a usage error or a file that cannot
be read or written.
)";

constexpr std::string_view info_help =
    R"(Usage: yurnlog info [--channels DEF] [--json] FILE...
Sum up each recording: the ECU's identity, the start time (with a note when
the board's clock was plainly not set), the duration, the samples and their
mean rate, and the gaps: intervals between samples more than five times the
usual (median) interval and at least 100 ms longer than it, such as the
ECU's silences that did not end the recording or blocks lost to a full card,
with their count, total, longest and when each began (seconds since the
recording began). With --channels DEF, the minimum, mean and maximum of
each channel.

      --channels DEF   read the samples as the channels of DEF
      --json           one JSON array, an object a recording
  -h, --help           show this help

Exit status: 0 when every file is sound, 1 when a defect was found,
2 for a usage error, a file that cannot be read or a definition that does
not fit a recording.
)";

constexpr std::string_view report_help =
    R"(Usage: yurnlog report --channels DEF -o OUT.html FILE...
Write one self-contained HTML page (it opens offline, with nothing beside
it) that shows each recording: its identity and summary, then plots of its
channels against the time since it began, the channel groups of DEF each on
one plot, every other channel on its own. Drag across a plot to zoom (all
plots of a recording follow), double-click to zoom out; the values under the
pointer are shown above each plot. A gap in a recording is a break in the
lines. The charting library (dygraphs, Debian's libjs-dygraphs) is read from
)" YURNLOG_DYGRAPHS_DIR R"( or the folder in $YURNLOG_DYGRAPHS.

      --channels DEF     the channel definition (required)
  -o, --out OUT.html     the page to write (required)
  -h, --help             show this help

Exit status: 0 when every file is sound, 1 when a defect was found (the
page shows the sound samples), 2 for a usage error, a file that cannot be
read or written, a definition that does not fit or a missing library.
)";

void print(FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
}

int usage_error(std::string_view command, const std::string& what) {
    std::fprintf(stderr, "yurnlog%s%.*s: %s\nTry 'yurnlog%s%.*s --help'.\n",
                 command.empty() ? "" : " ", static_cast<int>(command.size()), command.data(),
                 what.c_str(), command.empty() ? "" : " ", static_cast<int>(command.size()),
                 command.data());
    return EXIT_TROUBLE;
}

// ------------------------------------------------------------- arguments
struct Args {
    std::vector<std::string> files;
    bool brief = false;
    std::optional<std::string> out;
    std::optional<std::string> out_dir;
    std::optional<std::string> channels;
    bool absolute_time = false;
    bool json = false;
    bool help = false;
};

// The options with a value that a command takes: the value follows the
// option or an equals sign.
struct ValueOption {
    std::string_view command;
    std::string_view name;
    std::string_view alias;
    std::optional<std::string> Args::*field;
};

constexpr ValueOption value_options[] = {
    {"csv", "--out", "", &Args::out},
    {"csv", "--out-dir", "", &Args::out_dir},
    {"csv", "--channels", "", &Args::channels},
    {"info", "--channels", "", &Args::channels},
    {"report", "--channels", "", &Args::channels},
    {"report", "--out", "-o", &Args::out},
};

std::optional<std::pair<std::optional<std::string>*, std::string>>
value_of(Args& a, std::string_view command, std::string_view arg, int argc, char** argv, int& i,
         std::string& error) {
    for (const ValueOption& o : value_options) {
        if (o.command != command) continue;
        if (arg.starts_with(o.name) && arg.size() > o.name.size() && arg[o.name.size()] == '=')
            return std::pair{&(a.*o.field), std::string(arg.substr(o.name.size() + 1))};
        if (arg != o.name && (o.alias.empty() || arg != o.alias)) continue;
        if (i + 1 == argc) {
            error = "option '" + std::string(o.name) + "' needs " +
                    (o.name == "--out-dir" ? "a folder name" : "a file name");
            return std::nullopt;
        }
        return std::pair{&(a.*o.field), std::string(argv[++i])};
    }
    return std::nullopt;
}

// Options may stand anywhere before "--".
std::optional<Args> parse(std::string_view command, int argc, char** argv, std::string& error) {
    Args a;
    bool options = true;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options || arg == "-" || !arg.starts_with("-")) {
            a.files.emplace_back(arg);
        } else if (arg == "--") {
            options = false;
        } else if (arg == "-h" || arg == "--help") {
            a.help = true;
        } else if (command == "dump" && arg == "--brief") {
            a.brief = true;
        } else if (const auto v = value_of(a, command, arg, argc, argv, i, error)) {
            *v->first = v->second;
        } else if (!error.empty()) {
            return std::nullopt;
        } else if (command == "csv" && arg == "--absolute-time") {
            a.absolute_time = true;
        } else if (command == "info" && arg == "--json") {
            a.json = true;
        } else {
            error = "unknown option '" + std::string(arg) + "'";
            return std::nullopt;
        }
    }
    for (const auto& [name, value] :
         {std::pair{"--out", &a.out}, {"--out-dir", &a.out_dir}, {"--channels", &a.channels}}) {
        if (*value && (*value)->empty()) {
            error = std::string("option '") + name + "' needs a file name";
            return std::nullopt;
        }
    }
    return a;
}

// -------------------------------------------------------------- findings
// Prints findings as they come, up to a limit per file: a file of garbage
// has a defect in every block, and the first hundred tell the story.
class Reporter : public Visitor {
  public:
    Reporter(std::string file, FILE* to) : file_(std::move(file)), to_(to) {}
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return false; }
    void on_finding(const Finding& f) override {
        if (shown_ < max_shown) {
            std::fprintf(to_, "%s\n", describe(file_, f).c_str());
            ++shown_;
        }
    }
    void finish(const Summary& s) const {
        const uint64_t found = s.defects + s.warnings;
        if (found > shown_)
            std::fprintf(to_, "%s: %" PRIu64 " more findings not shown\n", file_.c_str(),
                         found - shown_);
    }

  protected:
    std::string file_;
    FILE* to_;

  private:
    static constexpr uint64_t max_shown = 100;
    uint64_t shown_ = 0;
};

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What a damaged file holds beyond the samples that could be read.
std::string left_out(const Summary& s) {
    std::string what = plural(s.samples_lost, "damaged sample", "damaged samples");
    if (s.blocks_cut > 0)
        what += ", the rest of " + plural(s.blocks_cut, "block", "blocks") + " after damage";
    return what;
}

// The one line a file gets: its state, then what it holds.
std::string summary_line(const std::string& file, const Summary& s) {
    std::string line = file + ": ";
    line += s.defects == 0 ? "OK" : plural(s.defects, "defect", "defects");
    if (s.warnings > 0) line += ", " + plural(s.warnings, "warning", "warnings");
    if (s.not_a_log) return line + ": not a yurnlog file";
    line += ": " + plural(s.blocks, "block", "blocks") + "; records:";
    for (std::size_t t = 0; t < RECORD_TYPES; ++t) {
        const auto type = static_cast<RecordType>(t);
        if (type == RecordType::unknown && s.records[t] == 0) continue;
        line += (t == 0 ? " " : ", ") + std::to_string(s.records[t]) + " ";
        line += record_type_name(type);
    }
    line += "; " + plural(s.samples, "sample", "samples");
    if (s.samples > 0) {
        line += " of " + std::to_string(s.sample_min);
        if (s.sample_max != s.sample_min) line += " to " + std::to_string(s.sample_max);
        line += " bytes";
    }
    if (s.samples > 0)
        line += ", " + std::to_string(s.first_ms) + " to " + std::to_string(s.last_ms) + " ms";
    if (s.samples_lost > 0 || s.blocks_cut > 0) line += "; left out: " + left_out(s);
    return line;
}

int unreadable(std::string_view command, const std::string& file, const Summary& s) {
    std::fprintf(stderr, "yurnlog %.*s: %s: %s\n", static_cast<int>(command.size()), command.data(),
                 file.c_str(), s.io_error.c_str());
    return EXIT_TROUBLE;
}

int status_of(const Summary& s) {
    return s.sound() ? EXIT_SOUND : EXIT_DEFECT;
}

// ---------------------------------------------------------------- verify
int verify(const Args& a) {
    if (a.files.empty()) return usage_error("verify", "no file given");
    int status = EXIT_SOUND;
    for (const std::string& file : a.files) {
        Reporter reporter(file, stdout);
        const Summary s = read_log(file, reporter);
        reporter.finish(s);
        if (!s.readable()) {
            std::fflush(stdout);
            status = unreadable("verify", file, s);
            continue;
        }
        std::printf("%s\n", summary_line(file, s).c_str());
        if (status == EXIT_SOUND) status = status_of(s);
    }
    return status;
}

// ------------------------------------------------------------------ dump
class Dumper : public Reporter {
  public:
    Dumper(const std::string& file, bool brief) : Reporter(file, stdout), brief_(brief) {}
    [[nodiscard]] bool wants_records() const override { return true; }

    void on_header(const Header& h) override {
        std::printf("header (block 0, offset 0):\n");
        for (std::size_t i = 1; i < HEADER_LINES; ++i) {
            const auto line = static_cast<HeaderLine>(i);
            const std::string_view name = header_line_name(line);
            const auto& value = h[line];
            std::printf("  %-16.*s %s\n", static_cast<int>(name.size()), name.data(),
                        value ? value->c_str() : "(missing)");
        }
        std::printf("%6s %10s  %-28s %6s  %-5s%s\n", "block", "offset", "record", "length", "check",
                    brief_ ? "" : "  bytes");
    }

    void on_record(const Record& r) override {
        std::printf(brief_ ? "%6" PRIu64 " %10" PRIu64 "  %-28s %6u  %s"
                           : "%6" PRIu64 " %10" PRIu64 "  %-28s %6u  %-5s ",
                    r.block, r.offset, what(r).c_str(), r.length,
                    r.check == r.expected ? "ok" : "BAD");
        if (!brief_) {
            for (const uint8_t b : r.data) std::printf(" %02x", b);
        }
        std::fputs("\n", stdout);
    }

  private:
    // A record whose check failed is not looked into: its kind byte may be
    // the damaged one.
    static std::string what(const Record& r) {
        char buf[64];
        if (r.check != r.expected) {
            std::snprintf(buf, sizeof buf, "kind 0x%02X, damaged", r.kind);
            return buf;
        }
        switch (r.type) {
        case RecordType::config_page:
            if (r.index)
                std::snprintf(buf, sizeof buf, "config page %u, index %u", r.kind, *r.index);
            else
                std::snprintf(buf, sizeof buf, "config page %u", r.kind);
            break;
        case RecordType::eeprom_page:
            std::snprintf(buf, sizeof buf, "EEPROM page (%u, index %u)", r.kind, EEPROM_INDEX);
            break;
        case RecordType::timestamp:
            std::snprintf(buf, sizeof buf, "timestamp %" PRId32 " ms", r.timestamp_ms);
            break;
        case RecordType::realtime:
            std::snprintf(buf, sizeof buf, "realtime, %zu sample bytes", r.payload.size());
            break;
        case RecordType::unknown:
            std::snprintf(buf, sizeof buf, "unknown kind 0x%02X", r.kind);
            break;
        }
        return buf;
    }

    bool brief_;
};

int dump(const Args& a) {
    if (a.files.size() != 1) return usage_error("dump", "expected one file");
    const std::string& file = a.files[0];
    Dumper dumper(file, a.brief);
    const Summary s = read_log(file, dumper);
    dumper.finish(s);
    if (!s.readable()) {
        std::fflush(stdout);
        return unreadable("dump", file, s);
    }
    std::printf("%s\n", summary_line(file, s).c_str());
    return status_of(s);
}

// ------------------------------------------------------------------- csv
// Buffered writer for the table: a day's log gives millions of rows, and
// stdio's formatting would take longer than the walk.
class Output {
  public:
    explicit Output(int fd) : fd_(fd) {}
    void put(char c) {
        if (used_ == buf_.size()) flush();
        buf_[used_++] = c;
    }
    void put(std::string_view s) {
        for (const char c : s) put(c);
    }
    void number(uint32_t v) {
        char digits[10];
        std::size_t n = 0;
        do digits[n++] = static_cast<char>('0' + v % 10);
        while ((v /= 10) != 0);
        while (n > 0) put(digits[--n]);
    }
    void number(int32_t v) {
        if (v < 0) put('-');
        number(v < 0 ? 0U - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    }
    // Writes what is buffered; the error of the first failed write is kept.
    void flush() {
        std::size_t done = 0;
        while (done < used_ && error_ == 0) {
            const ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                error_ = errno;
            else
                done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }
    [[nodiscard]] int error() const { return error_; }

  private:
    int fd_;
    std::array<char, 1 << 16> buf_{};
    std::size_t used_ = 0;
    int error_ = 0;
};

class CsvWriter : public Reporter {
  public:
    CsvWriter(const std::string& file, Output& out, std::size_t width)
        : Reporter(file, stderr), out_(out), width_(width) {
        out_.put("timestamp_ms");
        for (std::size_t i = 0; i < width_; ++i) {
            out_.put(",b");
            out_.number(static_cast<uint32_t>(i));
        }
        out_.put('\n');
    }
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_sample(const Sample& s) override {
        out_.number(s.timestamp_ms);
        // A file that grew between the two passes may hold a longer sample:
        // the columns stay as the header row named them.
        const std::size_t n = std::min(width_, s.bytes.size());
        for (std::size_t i = 0; i < n; ++i) {
            out_.put(',');
            out_.number(static_cast<uint32_t>(s.bytes[i]));
        }
        for (std::size_t i = n; i < width_; ++i) out_.put(',');
        out_.put('\n');
    }

  private:
    Output& out_;
    std::size_t width_;
};

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Writes the table that `make` sets up on the output (standard output, or the
// file at `out_path`, never the log itself) in one walk of the log.
template <typename MakeWriter>
int write_table(const std::string& file, const std::optional<std::string>& out_path,
                MakeWriter make) {
    int fd = STDOUT_FILENO;
    if (out_path) {
        if (same_file(*out_path, file)) {
            std::fprintf(stderr, "yurnlog csv: %s: is the log itself; not overwriting it\n",
                         out_path->c_str());
            return EXIT_TROUBLE;
        }
        fd = ::open(out_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "yurnlog csv: %s: cannot create: %s\n", out_path->c_str(),
                         std::strerror(errno));
            return EXIT_TROUBLE;
        }
    }
    Output out(fd);
    auto writer = make(out);
    const Summary s = read_log(file, writer);
    writer.finish(s);
    out.flush();
    const int write_error = out.error();
    const bool closed = fd == STDOUT_FILENO || ::close(fd) == 0;
    if (!s.readable()) return unreadable("csv", file, s);
    if (write_error != 0 || !closed) {
        std::fprintf(stderr, "yurnlog csv: %s: write error: %s\n",
                     out_path ? out_path->c_str() : "standard output",
                     std::strerror(write_error != 0 ? write_error : errno));
        return EXIT_TROUBLE;
    }
    if (s.defects > 0 || s.samples_lost > 0)
        std::fprintf(stderr, "%s: %s written; left out: %s\n", file.c_str(),
                     plural(s.samples, "sample", "samples").c_str(), left_out(s).c_str());
    return status_of(s);
}

int csv_channels(const Args& a);

int csv(const Args& a) {
    if (a.channels) return csv_channels(a);
    if (a.out_dir || a.absolute_time)
        return usage_error("csv", std::string(a.out_dir ? "--out-dir" : "--absolute-time") +
                                      " needs --channels");
    if (a.files.size() != 1) return usage_error("csv", "expected one file");
    const std::string& file = a.files[0];
    // The first pass finds the width of the table, so that the header row
    // names every column before the first row is written.
    struct Quiet : Visitor {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
    } quiet;
    const Summary first = read_log(file, quiet);
    if (!first.readable()) return unreadable("csv", file, first);
    if (first.not_a_log) {
        Reporter reporter(file, stderr);
        reporter.finish(read_log(file, reporter));
        return EXIT_DEFECT;
    }
    return write_table(file, a.out,
                       [&](Output& out) { return CsvWriter(file, out, first.sample_max); });
}

// ------------------------------------------------------ csv in channels
std::optional<Definition> definition(std::string_view command, const std::string& path) {
    std::string error;
    auto def = load_definition(path, error);
    if (!def)
        std::fprintf(stderr, "yurnlog %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                     error.c_str());
    return def;
}

// "time (s)", then the UTC time when asked for, then the channels.
class ChannelCsvWriter : public Reporter {
  public:
    ChannelCsvWriter(const std::string& file, Output& out, const Definition& def,
                     std::optional<std::time_t> start)
        : Reporter(file, stderr), out_(out), def_(def), start_(start) {
        out_.put("time (s)");
        if (start_) out_.put(",utc");
        for (const Channel& c : def_.channels) {
            out_.put(',');
            out_.put(c.heading());
        }
        out_.put('\n');
    }
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_sample(const Sample& s) override {
        // A file that grew between the passes may hold samples of another
        // size: they are left out rather than read wrongly.
        if (s.bytes.size() != def_.sample_size) return;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f", s.timestamp_ms / 1000.0);
        out_.put(buf);
        if (start_) {
            out_.put(',');
            out_.put(utc_text(*start_, s.timestamp_ms));
        }
        for (const Channel& c : def_.channels) {
            out_.put(',');
            const double v = c.decode(s.bytes);
            if (std::isfinite(v)) {
                std::snprintf(buf, sizeof buf, "%.*f", c.digits, v);
                out_.put(buf);
            }
        }
        out_.put('\n');
    }

  private:
    Output& out_;
    const Definition& def_;
    std::optional<std::time_t> start_;
};

// The samples' size against the definition's; empty when they agree.
std::string size_mismatch(const Definition& def, const Summary& s) {
    if (s.samples == 0 || (s.sample_min == def.sample_size && s.sample_max == def.sample_size))
        return {};
    std::string sizes = std::to_string(s.sample_min);
    if (s.sample_max != s.sample_min) sizes += " to " + std::to_string(s.sample_max);
    return "samples of " + sizes + " bytes, but " + def.path + " describes samples of " +
           std::to_string(def.sample_size) + " bytes";
}

std::string csv_name(const std::string& dir, const std::string& file) {
    std::filesystem::path name = std::filesystem::path(file).filename();
    if (name.extension() == ".yurnlog") name.replace_extension();
    return (std::filesystem::path(dir) / name).string() + ".csv";
}

int csv_one(const Args& a, const Definition& def, const std::string& file,
            const std::optional<std::string>& out_path) {
    struct HeaderOnly : Visitor {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
        void on_header(const Header& h) override { header = h; }
        Header header;
    } first_pass;
    const Summary first = read_log(file, first_pass, 1);
    if (!first.readable()) return unreadable("csv", file, first);
    if (first.not_a_log) {
        Reporter reporter(file, stderr);
        reporter.finish(read_log(file, reporter));
        return EXIT_DEFECT;
    }
    if (const std::string why = size_mismatch(def, first); !why.empty()) {
        std::fprintf(stderr, "yurnlog csv: %s: %s\n", file.c_str(), why.c_str());
        return EXIT_TROUBLE;
    }
    std::optional<std::time_t> start;
    if (a.absolute_time) {
        start = header_start(first_pass.header);
        if (!start) {
            std::fprintf(stderr, "yurnlog csv: %s: no start time in the header (CurrentTime)\n",
                         file.c_str());
            return EXIT_TROUBLE;
        }
    }
    return write_table(file, out_path,
                       [&](Output& out) { return ChannelCsvWriter(file, out, def, start); });
}

int csv_channels(const Args& a) {
    if (a.files.empty()) return usage_error("csv", "no file given");
    if (a.out && a.out_dir) return usage_error("csv", "give either --out or --out-dir");
    if (a.files.size() > 1 && !a.out_dir)
        return usage_error("csv", "several files need --out-dir DIR (one CSV file each)");
    const auto def = definition("csv", *a.channels);
    if (!def) return EXIT_TROUBLE;
    if (a.out_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*a.out_dir, ec);
        if (ec) {
            std::fprintf(stderr, "yurnlog csv: %s: cannot create: %s\n", a.out_dir->c_str(),
                         ec.message().c_str());
            return EXIT_TROUBLE;
        }
    }
    int status = EXIT_SOUND;
    for (const std::string& file : a.files) {
        const auto out = a.out_dir ? std::optional(csv_name(*a.out_dir, file)) : a.out;
        status = std::max(status, csv_one(a, *def, file, out));
    }
    return status;
}

// ------------------------------------------------------------------ info
std::string number_text(double v, int digits) {
    if (!std::isfinite(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

void print_info(const Recording& r, const Definition* def) {
    std::printf("%s\n", r.path.c_str());
    std::printf("  ECU:       %s\n", identity_text(r.header).c_str());
    std::printf("  start:     %s\n", start_text(r).c_str());
    std::printf("  duration:  %s\n", seconds_text(r.duration_s()).c_str());
    std::printf("  samples:   %zu, %.2f samples/s, usually %" PRId32 " ms apart\n",
                r.times_ms.size(), r.mean_rate(), r.usual_interval_ms);
    std::printf("  gaps:      %zu", r.gaps.size());
    if (!r.gaps.empty()) {
        std::printf(", %s in all, longest %s; at", seconds_text(r.gap_total_ms() / 1000.0).c_str(),
                    seconds_text(r.gap_longest_ms() / 1000.0).c_str());
        constexpr std::size_t shown = 10;
        for (std::size_t i = 0; i < r.gaps.size() && i < shown; ++i)
            std::printf("%s %s (%s)", i == 0 ? "" : ",",
                        seconds_text(r.gaps[i].after_ms / 1000.0).c_str(),
                        seconds_text(r.gaps[i].length_ms / 1000.0).c_str());
        if (r.gaps.size() > shown) std::printf(", and %zu more", r.gaps.size() - shown);
    }
    std::printf("\n");
    if (!r.summary.sound() || r.summary.samples_lost > 0)
        std::printf("  defects:   %" PRIu64 "; left out: %s (see yurnlog verify)\n",
                    r.summary.defects, left_out(r.summary).c_str());
    if (!def || r.stats.empty()) return;
    std::size_t width = 7;
    for (const Channel& c : def->channels) width = std::max(width, c.heading().size());
    std::printf("  %-*s %12s %12s %12s\n", static_cast<int>(width), "channel", "min", "mean",
                "max");
    for (std::size_t i = 0; i < def->channels.size(); ++i) {
        const Channel& c = def->channels[i];
        const ChannelStats& st = r.stats[i];
        const double mean = st.sum / static_cast<double>(r.times_ms.size());
        std::printf("  %-*s %12s %12s %12s\n", static_cast<int>(width), c.heading().c_str(),
                    number_text(st.min, c.digits).c_str(), number_text(mean, c.digits + 1).c_str(),
                    number_text(st.max, c.digits).c_str());
    }
}

std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

std::string info_json(const Recording& r, const Definition* def) {
    auto field = [&](HeaderLine line) {
        const auto& v = r.header[line];
        return v ? json_string(*v) : std::string("null");
    };
    std::string j = "{\"file\": " + json_string(r.path);
    j += ", \"serial\": " + field(HeaderLine::serial_number);
    j += ", \"version\": " + field(HeaderLine::version);
    j += ", \"signature\": " + field(HeaderLine::signature);
    j += ", \"compilation_time\": " + field(HeaderLine::compilation_time);
    j += ", \"start_utc\": " +
         (r.start ? json_string(utc_text(*r.start, 0).substr(0, 19)) : std::string("null"));
    j += std::string(", \"clock_unset\": ") + (r.clock_unset() ? "true" : "false");
    j += ", \"duration_s\": " + json_number(r.duration_s());
    j += ", \"samples\": " + std::to_string(r.times_ms.size());
    j += ", \"mean_rate\": " + json_number(r.mean_rate());
    j += ", \"usual_interval_ms\": " + std::to_string(r.usual_interval_ms);
    j += ", \"defects\": " + std::to_string(r.summary.defects);
    j += ", \"samples_lost\": " + std::to_string(r.summary.samples_lost);
    j += ", \"gaps\": {\"count\": " + std::to_string(r.gaps.size()) +
         ", \"total_s\": " + json_number(r.gap_total_ms() / 1000.0) +
         ", \"longest_s\": " + json_number(r.gap_longest_ms() / 1000.0) + ", \"list\": [";
    for (std::size_t i = 0; i < r.gaps.size(); ++i)
        j += std::string(i == 0 ? "" : ", ") +
             "{\"at_s\": " + json_number(r.gaps[i].after_ms / 1000.0) +
             ", \"length_s\": " + json_number(r.gaps[i].length_ms / 1000.0) + "}";
    j += "]}";
    if (def && !r.stats.empty()) {
        j += ", \"channels\": [";
        for (std::size_t i = 0; i < def->channels.size(); ++i) {
            const ChannelStats& st = r.stats[i];
            j += std::string(i == 0 ? "" : ", ") +
                 "{\"name\": " + json_string(def->channels[i].name) +
                 ", \"units\": " + json_string(def->channels[i].units) +
                 ", \"min\": " + json_number(st.min) +
                 ", \"mean\": " + json_number(st.sum / static_cast<double>(r.times_ms.size())) +
                 ", \"max\": " + json_number(st.max) + "}";
        }
        j += "]";
    }
    return j + "}";
}

// Reads a file for info or report. What keeps it from being shown (it cannot
// be read, is no log) is said on standard error and gives none; a definition
// that does not fit is said too. `status` rises to what the file deserves.
std::optional<Recording> take_recording(std::string_view command, const std::string& file,
                                        const Definition* def, bool keep_values, int& status) {
    Recording r = read_recording(file, def, keep_values);
    const auto name = static_cast<int>(command.size());
    if (!r.summary.readable()) {
        status = std::max(status, unreadable(command, file, r.summary));
        return std::nullopt;
    }
    if (r.summary.not_a_log) {
        std::fprintf(stderr, "yurnlog %.*s: %s: not a yurnlog file\n", name, command.data(),
                     file.c_str());
        status = std::max(status, EXIT_DEFECT);
        return std::nullopt;
    }
    if (!r.sample_size_error.empty()) {
        std::fprintf(stderr, "yurnlog %.*s: %s: %s\n", name, command.data(), file.c_str(),
                     r.sample_size_error.c_str());
        status = EXIT_TROUBLE;
    }
    status = std::max(status, status_of(r.summary));
    return r;
}

int info(const Args& a) {
    if (a.files.empty()) return usage_error("info", "no file given");
    std::optional<Definition> def;
    if (a.channels) {
        def = definition("info", *a.channels);
        if (!def) return EXIT_TROUBLE;
    }
    int status = EXIT_SOUND;
    std::vector<std::string> objects;
    for (const std::string& file : a.files) {
        const auto r = take_recording("info", file, def ? &*def : nullptr, false, status);
        if (!r) continue;
        if (a.json) {
            objects.push_back(info_json(*r, def ? &*def : nullptr));
        } else {
            if (&file != &a.files.front()) std::printf("\n");
            print_info(*r, def ? &*def : nullptr);
        }
    }
    if (a.json) {
        std::printf("[");
        for (std::size_t i = 0; i < objects.size(); ++i)
            std::printf("%s\n  %s", i == 0 ? "" : ",", objects[i].c_str());
        std::printf("\n]\n");
    }
    return status;
}

// ---------------------------------------------------------------- report
int report(const Args& a) {
    if (!a.channels) return usage_error("report", "--channels DEF is required");
    if (!a.out) return usage_error("report", "-o OUT.html is required");
    if (a.files.empty()) return usage_error("report", "no file given");
    ReportLibrary library;
    std::string error;
    if (!load_report_library(library, error)) {
        std::fprintf(stderr, "yurnlog report: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    const auto def = definition("report", *a.channels);
    if (!def) return EXIT_TROUBLE;
    int status = EXIT_SOUND;
    std::vector<Recording> recordings;
    for (const std::string& file : a.files) {
        if (same_file(*a.out, file)) {
            std::fprintf(stderr, "yurnlog report: %s: is a log given; not overwriting it\n",
                         a.out->c_str());
            return EXIT_TROUBLE;
        }
        auto r = take_recording("report", file, &*def, true, status);
        if (r && r->sample_size_error.empty()) recordings.push_back(std::move(*r));
    }
    if (status == EXIT_TROUBLE) return status;
    if (!write_report(*a.out, *def, recordings, library, error)) {
        std::fprintf(stderr, "yurnlog report: %s\n", error.c_str());
        return EXIT_TROUBLE;
    }
    return status;
}

// ------------------------------------------------------------------ main
struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const Args&);
};

constexpr Command commands[] = {
    {"verify", verify_help, verify}, {"dump", dump_help, dump},       {"csv", csv_help, csv},
    {"info", info_help, info},       {"report", report_help, report},
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        print(stderr, main_help);
        return EXIT_TROUBLE;
    }
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help") {
        print(stdout, main_help);
        return EXIT_SOUND;
    }
    if (first == "--version") {
        std::printf("yurnlog %s\n", YURNLOG_VERSION);
        return EXIT_SOUND;
    }
    for (const Command& c : commands) {
        if (first != c.name) continue;
        std::string error;
        const auto args = parse(c.name, argc - 2, argv + 2, error);
        if (!args) return usage_error(c.name, error);
        if (args->help) {
            print(stdout, c.help);
            return EXIT_SOUND;
        }
        return c.run(*args);
    }
    return usage_error("", "unknown command '" + std::string(first) + "'");
}
