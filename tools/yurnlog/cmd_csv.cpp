// yurnlog csv: the realtime samples as a CSV table, as bytes or (with a
// channel definition) as named, scaled channels.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <unistd.h>

#include "cli.h"
#include "csv_rows.h"
#include "output_file.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view csv_help =
    R"(Usage: yurnlog csv [--out OUT] FILE
Write one CSV row per realtime sample of FILE: the timestamp in
milliseconds, then the sample's bytes as numbers 0 to 255. The header row
names the columns: timestamp_ms,b0,b1,... as many as the longest sample of
the file; the rows of shorter samples end in empty cells. On standard
output the header row is as wide as the first sample: the bytes of a longer
one past it are left out and counted on standard error (status 2). A sample
whose record is damaged is left out; defects and the number of samples left
out go to standard error.

      --out OUT  write the table to OUT instead of standard output; it is
                 written aside and renamed to OUT when whole, and never
                 replaces a log given, a symbolic link or a folder
  -h, --help     show this help

With --channels DEF, the columns are the channels of the definition DEF,
scaled and named with their units, as 'rpm (RPM)'; the first column is
'time (s)', seconds since the recording began; --absolute-time adds a
column 'utc' with the time of each sample from the recording's start in
its header, empty where there is no true time: the header's time is no date
and time, or the board's clock was plainly not set (before 2001). Several files need --out-dir DIR: each FILE.yurnlog becomes
DIR/FILE.csv; a recording that has the name of one given before it (from
another folder of a board without clock or serial number) becomes
DIR/FILE-2.csv, DIR/FILE-3.csv and so on, as said on standard error; a
file that exists there already is replaced only with --force. A
channel name that begins with '=', '+', '-' or '@' is written after a "'",
so that no spreadsheet takes the heading for a formula. The definition's
sample size must match the recording's.

      --channels DEF     read the samples as the channels of DEF
      --absolute-time    add the UTC time of each sample (with --channels)
      --out-dir DIR      one CSV file a recording in DIR (with --channels)
      --force            replace CSV files that exist in DIR

Exit status: 0 when the file is sound, 1 when a defect was found (the
table holds the sound samples), 2 for a usage error or a file that cannot
be read or written.
)";

// The log is read once, so the header row is written with the first sample,
// as wide as it. A longer sample later widens the rows from there on when
// the table goes to a file (which widen() then mends); on standard output,
// which cannot be mended, its bytes past the header row are left out.
class CsvWriter : public Reporter {
  public:
    CsvWriter(const std::string& file, Output& out, bool widening)
        : Reporter(file, stderr), out_(out), widening_(widening) {}
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_sample(const Sample& s) override {
        if (!headed_) head(s.bytes.size());
        if (s.bytes.size() > width_) {
            if (widening_)
                width_ = s.bytes.size();
            else
                ++cut_;
        }
        put_byte_row(out_, s, width_);
    }
    [[nodiscard]] std::string trouble(const Summary& /*s*/) const {
        if (cut_ == 0) return {};
        return plural(cut_, "sample", "samples") + " longer than the first (" +
               plural(named_, "byte", "bytes") +
               ") cut to its length: the header row names no more columns (--out FILE "
               "keeps them whole)";
    }
    void end() {
        if (!headed_) head(0);
    }
    // The columns the header row names, and those the rows reach.
    [[nodiscard]] std::size_t named() const { return named_; }
    [[nodiscard]] std::size_t width() const { return width_; }

  private:
    void head(std::size_t width) {
        put_byte_heading(out_, width);
        headed_ = true;
        named_ = width_ = width;
    }

    Output& out_;
    bool widening_;
    bool headed_ = false;
    std::size_t named_ = 0;
    std::size_t width_ = 0;
    uint64_t cut_ = 0;
};

// Copies the table in `from` (from its start) to `to` under a header row
// `width` columns wide, each row given the empty cells it lacks.
void widen(int from, Output& to, std::size_t width) {
    put_byte_heading(to, width);
    std::array<char, 1 << 16> buf{};
    bool heading = true;
    std::size_t cells = 0;
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(from, buf.data(), buf.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) to.fail(errno);
        if (n == 0) break;
        at += n;
        std::string_view rest(buf.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            if (!heading) {
                to.put(piece);
                cells += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), ','));
            }
            if (nl == std::string_view::npos) break;
            if (!heading) {
                for (; cells < width; ++cells) to.put(',');
                to.put('\n');
            }
            heading = false;
            cells = 0;
            rest.remove_prefix(nl + 1);
        }
    }
}

// Writes the table that `make` sets up on the output (standard output, or the
// file at `out_path`, which refusal() has let through) in one walk of the
// log: a file only when it is whole, and none when the table cannot be.
template <typename MakeWriter>
int write_table(const std::string& file, const std::optional<std::string>& out_path,
                const std::vector<std::string>& inputs, bool replace, MakeWriter make) {
    output::AsideFile aside;
    int fd = STDOUT_FILENO;
    if (out_path) {
        std::string error;
        if (!aside.open(*out_path, error)) {
            std::fprintf(stderr, "yurnlog csv: %s\n", error.c_str());
            return EXIT_TROUBLE;
        }
        fd = aside.fd();
    }
    Output out(fd, out_path ? &aside : nullptr);
    auto writer = make(out, aside.rereadable());
    const Summary s = read_log(file, writer);
    writer.finish(s);
    if (!s.readable()) return unreadable("csv", file, s);
    if (s.not_a_log) return EXIT_DEFECT;
    if (const std::string why = writer.trouble(s); !why.empty()) {
        out.flush();
        std::fprintf(stderr, "yurnlog csv: %s: %s\n", file.c_str(), why.c_str());
        return EXIT_TROUBLE;
    }
    writer.end();
    out.flush();
    if (out_path) {
        output::AsideFile wide;
        output::AsideFile* whole = &aside;
        if (writer.width() > writer.named()) {
            std::string error;
            if (!wide.open(*out_path, error)) {
                std::fprintf(stderr, "yurnlog csv: %s\n", error.c_str());
                return EXIT_TROUBLE;
            }
            Output wide_out(wide.fd(), &wide);
            widen(aside.fd(), wide_out, writer.width());
            wide_out.flush();
            whole = &wide;
        }
        std::string error;
        if (!whole->commit(inputs, replace, error)) {
            std::fprintf(stderr, "yurnlog csv: %s\n", error.c_str());
            return EXIT_TROUBLE;
        }
    }
    if (s.defects > 0 || s.samples_lost > 0)
        std::fprintf(stderr, "%s: %s written; left out: %s\n", file.c_str(),
                     plural(s.samples, "sample", "samples").c_str(), left_out(s).c_str());
    return status_of(s);
}

int csv_channels(const Args& a);

// Says why `out` may not be written, if it may not.
bool refused(const std::string& out, const std::vector<std::string>& inputs, bool replace) {
    const std::string why = output::refusal(out, inputs, replace);
    if (!why.empty()) std::fprintf(stderr, "yurnlog csv: %s: %s\n", out.c_str(), why.c_str());
    return !why.empty();
}

int csv(const Args& a) {
    if (a.channels) return csv_channels(a);
    if (a.out_dir || a.absolute_time)
        return usage_error("csv", std::string(a.out_dir ? "--out-dir" : "--absolute-time") +
                                      " needs --channels");
    if (a.files.size() != 1) return usage_error("csv", "expected one file");
    if (a.force) return usage_error("csv", "--force needs --out-dir");
    const std::string& file = a.files[0];
    if (a.out && refused(*a.out, a.files, true)) return EXIT_TROUBLE;
    return write_table(file, a.out, a.files, true, [&](Output& out, bool rereadable) {
        return CsvWriter(file, out, rereadable);
    });
}

std::string size_mismatch(const Definition& def, const Summary& s);

// "time (s)", then the UTC time when asked for, then the channels. The header
// row is written with the first sample that fits the definition, or at the
// end, so that a table that cannot be made shows nothing.
class ChannelCsvWriter : public Reporter {
  public:
    ChannelCsvWriter(const std::string& file, Output& out, const Definition& def, bool utc)
        : Reporter(file, stderr), rows_(out, def, utc), def_(def), utc_(utc) {}
    void on_header(const Header& h) override {
        if (!utc_) return;
        time_line_ = h[HeaderLine::current_time].has_value();
        std::optional<std::time_t> start = header_start(h);
        if (start && clock_plainly_unset(*start)) start.reset();
        rows_.set_start(start);
    }
    [[nodiscard]] std::string trouble(const Summary& s) const {
        if (std::string why = size_mismatch(def_, s); !why.empty()) return why;
        if (utc_ && !time_line_) return "no start time in the header (CurrentTime)";
        return {};
    }
    void end() {
        if (!headed_) rows_.heading();
    }
    [[nodiscard]] std::size_t named() const { return 0; }
    [[nodiscard]] std::size_t width() const { return 0; }
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_sample(const Sample& s) override {
        // Samples of another size are told at the end (trouble()) rather
        // than read wrongly.
        if (s.bytes.size() != def_.sample_size || (utc_ && !time_line_)) return;
        if (!headed_) rows_.heading();
        headed_ = true;
        rows_.row(s);
    }

  private:
    ChannelRows rows_;
    const Definition& def_;
    bool utc_;
    bool time_line_ = false;
    bool headed_ = false;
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

std::string base_name(const std::string& file) {
    std::filesystem::path name = std::filesystem::path(file).filename();
    if (name.extension() == ".yurnlog") name.replace_extension();
    return name.string();
}

// The CSV file of each recording in `dir`: FILE.csv, or FILE-2.csv and on
// for a recording whose name an earlier one has, so that two never end as
// one. The same file given twice is written once.
std::vector<std::optional<std::string>> csv_names(const std::string& dir,
                                                  const std::vector<std::string>& files) {
    std::set<std::string> taken;
    for (const std::string& file : files) taken.insert(base_name(file));
    std::map<std::string, std::vector<std::size_t>> holders_of; // a name, the files given it
    std::vector<std::optional<std::string>> names(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string base = base_name(files[i]);
        auto& holders = holders_of[base];
        if (std::any_of(holders.begin(), holders.end(),
                        [&](std::size_t k) { return same_file(files[k], files[i]); }))
            continue;
        std::string name = base;
        for (int n = 2; !holders.empty() && taken.count(name) != 0; ++n)
            name = base + "-" + std::to_string(n);
        taken.insert(name);
        names[i] = (std::filesystem::path(dir) / name).string() + ".csv";
        if (!holders.empty())
            std::fprintf(stderr, "yurnlog csv: %s has the name of %s: writing %s\n",
                         files[i].c_str(), files[holders.front()].c_str(), names[i]->c_str());
        holders.push_back(i);
    }
    return names;
}

int csv_one(const Args& a, const Definition& def, const std::string& file,
            const std::optional<std::string>& out_path) {
    return write_table(file, out_path, a.files, a.force || !a.out_dir,
                       [&](Output& out, bool /*rereadable*/) {
                           return ChannelCsvWriter(file, out, def, a.absolute_time);
                       });
}

int csv_channels(const Args& a) {
    if (a.files.empty()) return usage_error("csv", "no file given");
    if (a.out && a.out_dir) return usage_error("csv", "give either --out or --out-dir");
    if (a.files.size() > 1 && !a.out_dir)
        return usage_error("csv", "several files need --out-dir DIR (one CSV file each)");
    if (a.force && !a.out_dir) return usage_error("csv", "--force needs --out-dir");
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
    if (!a.out_dir) {
        if (a.out && refused(*a.out, a.files, true)) return EXIT_TROUBLE;
        return csv_one(a, *def, a.files[0], a.out);
    }
    const auto names = csv_names(*a.out_dir, a.files);
    // Every name is looked at before any file is written, so that a run
    // refused writes nothing.
    bool any_refused = false;
    for (const auto& name : names)
        if (name && refused(*name, a.files, a.force)) any_refused = true;
    if (any_refused) return EXIT_TROUBLE;
    for (std::size_t i = 0; i < a.files.size(); ++i)
        if (names[i]) status = std::max(status, csv_one(a, *def, a.files[i], names[i]));
    return status;
}

} // namespace

const Command csv_command{"csv", csv_help, csv};

} // namespace yurnlog::cli
