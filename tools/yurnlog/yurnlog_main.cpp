// yurnlog: the log inspector. Checks that yurnlog files are sound (verify),
// shows what is in them (dump) and turns their realtime samples into a CSV
// table (csv) that a spreadsheet, pandas or gnuplot can take.
//
// The findings of verify and dump are their output and go to standard
// output; what keeps a command from doing its job (a usage error, a file
// that cannot be read or written) goes to standard error. The exit status
// is the same for every command: 0 sound, 1 a defect was found, 2 the
// command could not do its job.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

Exit status: 0 when the file is sound, 1 when a defect was found (the
table holds the sound samples), 2 for a usage error or a file that cannot
be read or written.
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
    bool help = false;
};

// Options may stand anywhere before "--"; the value of --out follows it or
// an equals sign.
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
        } else if (command == "csv" && arg.starts_with("--out=")) {
            a.out = std::string(arg.substr(6));
        } else if (command == "csv" && arg == "--out") {
            if (i + 1 == argc) {
                error = "option '--out' needs a file name";
                return std::nullopt;
            }
            a.out = argv[++i];
        } else {
            error = "unknown option '" + std::string(arg) + "'";
            return std::nullopt;
        }
    }
    if (a.out && a.out->empty()) {
        error = "option '--out' needs a file name";
        return std::nullopt;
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

int csv(const Args& a) {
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
    int fd = STDOUT_FILENO;
    if (a.out) {
        if (same_file(*a.out, file)) {
            std::fprintf(stderr, "yurnlog csv: %s: is the log itself; not overwriting it\n",
                         a.out->c_str());
            return EXIT_TROUBLE;
        }
        fd = ::open(a.out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            std::fprintf(stderr, "yurnlog csv: %s: cannot create: %s\n", a.out->c_str(),
                         std::strerror(errno));
            return EXIT_TROUBLE;
        }
    }
    Output out(fd);
    CsvWriter writer(file, out, first.sample_max);
    const Summary s = read_log(file, writer);
    writer.finish(s);
    out.flush();
    const int write_error = out.error();
    const bool closed = fd == STDOUT_FILENO || ::close(fd) == 0;
    if (!s.readable()) return unreadable("csv", file, s);
    if (write_error != 0 || !closed) {
        std::fprintf(stderr, "yurnlog csv: %s: write error: %s\n",
                     a.out ? a.out->c_str() : "standard output",
                     std::strerror(write_error != 0 ? write_error : errno));
        return EXIT_TROUBLE;
    }
    if (s.defects > 0 || s.samples_lost > 0)
        std::fprintf(stderr, "%s: %s written; left out: %s\n", file.c_str(),
                     plural(s.samples, "sample", "samples").c_str(), left_out(s).c_str());
    return status_of(s);
}

// ------------------------------------------------------------------ main
struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const Args&);
};

constexpr Command commands[] = {
    {"verify", verify_help, verify},
    {"dump", dump_help, dump},
    {"csv", csv_help, csv},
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
