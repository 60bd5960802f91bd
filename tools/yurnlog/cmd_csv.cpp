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

namespace yurnlog::cli {

namespace {

// Nothing ties this text to the table of options in cli.cpp; an option added or changed there has
// to be described here by hand.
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
DIR/FILE.csv; a recording that has the name of one given before it (from
another folder of a board without clock or serial number) becomes
DIR/FILE-2.csv, DIR/FILE-3.csv and so on, as said on standard error. A
channel name that begins with '=', '+', '-' or '@' is written after a "'",
so that no spreadsheet takes the heading for a formula. The definition's
sample size must match the recording's.

      --channels DEF     read the samples as the channels of DEF
      --absolute-time    add the UTC time of each sample (with --channels)
      --out-dir DIR      one CSV file a recording in DIR (with --channels)

Exit status: 0 when the file is sound, 1 when a defect was found (the
table holds the sound samples), 2 for a usage error or a file that cannot
be read or written.
)";

// Rows go to `out` while the inherited Reporter sends findings to standard error, so the two never
// mix in the table.
class CsvWriter : public Reporter {
  public:
    CsvWriter(const std::string& file, Output& out, std::size_t width)
        : Reporter(file, stderr), rows_(out, width) {
        // Written on construction, before the log is read, so that the heading precedes every row
        // and a log without samples still gets one.
        rows_.heading();
    }
    // Reporter declines samples; a writer of rows has to ask for them again.
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_sample(const Sample& s) override { rows_.row(s); }

  private:
    ByteRows rows_;
};

// Writes the table that `make` sets up on the output (standard output, or the
// file at `out_path`, never the log itself) in one walk of the log.
template <typename MakeWriter>
int write_table(const std::string& file, const std::optional<std::string>& out_path,
                MakeWriter make) {
    int fd = STDOUT_FILENO;
    if (out_path) {
        // This has to come before the open below, whose O_TRUNC would empty the log before it was
        // read.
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
    // The writer is made only now because it needs the output to write to, and making it already
    // puts the heading row there.
    auto writer = make(out);
    const Summary s = read_log(file, writer);
    writer.finish(s);
    // Flushed before the error is asked for and the file closed, so that a failure to write the
    // last rows is noticed too.
    out.flush();
    const int write_error = out.error();
    // Standard output is left open, as it was not opened here. For a file, close() can be the
    // first to report a failed write, and its errno is then used for the message below.
    const bool closed = fd == STDOUT_FILENO || ::close(fd) == 0;
    // A log that could not be read outranks a write error: only the first is told.
    if (!s.readable()) return unreadable("csv", file, s);
    if (write_error != 0 || !closed) {
        std::fprintf(stderr, "yurnlog csv: %s: write error: %s\n",
                     out_path ? out_path->c_str() : "standard output",
                     std::strerror(write_error != 0 ? write_error : errno));
        return EXIT_TROUBLE;
    }
    // A log with warnings alone gets no such line.
    if (s.defects > 0 || s.samples_lost > 0)
        std::fprintf(stderr, "%s: %s written; left out: %s\n", file.c_str(),
                     plural(s.samples, "sample", "samples").c_str(), left_out(s).c_str());
    return status_of(s);
}

int csv_channels(const Args& a);

int csv(const Args& a) {
    if (a.channels) return csv_channels(a);
    // Both options make sense only for channels. When both are given, the message names --out-dir.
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
        // Quiet ignored the findings of the first pass, so the file is read again with a Reporter
        // to print them. The read is an argument of finish(), and so is over before the remainder
        // is counted.
        reporter.finish(read_log(file, reporter));
        return EXIT_DEFECT;
    }
    // The longest sample sets the width: with samples of 2 and 4 bytes the heading runs to b3.
    return write_table(file, a.out,
                       [&](Output& out) { return CsvWriter(file, out, first.sample_max); });
}

class ChannelCsvWriter : public Reporter {
  public:
    // `start` holds a value only with --absolute-time.
    ChannelCsvWriter(const std::string& file, Output& out, const Definition& def,
                     std::optional<std::time_t> start)
        : Reporter(file, stderr), rows_(out, def, start) {
        rows_.heading();
    }
    [[nodiscard]] bool wants_samples() const override { return true; }
    void on_sample(const Sample& s) override { rows_.row(s); }

  private:
    ChannelRows rows_;
};

// The samples' size against the definition's; empty when they agree.
std::string size_mismatch(const Definition& def, const Summary& s) {
    // A log without samples fits any definition. Otherwise both the shortest and the longest have
    // to match: sizes 64 to 128 against a definition of 64 are refused.
    if (s.samples == 0 || (s.sample_min == def.sample_size && s.sample_max == def.sample_size))
        return {};
    std::string sizes = std::to_string(s.sample_min);
    if (s.sample_max != s.sample_min) sizes += " to " + std::to_string(s.sample_max);
    return "samples of " + sizes + " bytes, but " + def.path + " describes samples of " +
           std::to_string(def.sample_size) + " bytes";
}

std::string base_name(const std::string& file) {
    std::filesystem::path name = std::filesystem::path(file).filename();
    // Only this extension is dropped: "a/run.1.yurnlog" gives "run.1", while "run.txt" stays
    // whole. "x/run" and "y/run.yurnlog" therefore share a name.
    if (name.extension() == ".yurnlog") name.replace_extension();
    return name.string();
}

// The CSV file of each recording in `dir`: FILE.csv, or FILE-2.csv and on
// for a recording whose name an earlier one has, so that two never end as
// one. The same file given twice is written once.
std::vector<std::optional<std::string>> csv_names(const std::string& dir,
                                                  const std::vector<std::string>& files) {
    // Every plain name is reserved before any numbered one is made up. For a/run, b/run and
    // c/run-2, the second finds run-2 taken and becomes run-3, and the third keeps run-2.
    std::set<std::string> taken;
    for (const std::string& file : files) taken.insert(base_name(file));
    std::map<std::string, std::vector<std::size_t>> holders_of; // a name, the files given it
    std::vector<std::optional<std::string>> names(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string base = base_name(files[i]);
        auto& holders = holders_of[base];
        // The repeated file's entry stays empty, which csv_channels() takes as nothing to write.
        // Only files of the same base name are compared.
        if (std::any_of(holders.begin(), holders.end(),
                        [&](std::size_t k) { return same_file(files[k], files[i]); }))
            continue;
        std::string name = base;
        // The first holder skips the loop and gets its plain name, although that name is already
        // in `taken`.
        for (int n = 2; !holders.empty() && taken.count(name) != 0; ++n)
            name = base + "-" + std::to_string(n);
        taken.insert(name);
        // The ending is appended rather than replaced, so "run.1" becomes "run.1.csv" and not
        // "run.csv".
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
    struct HeaderOnly : Visitor {
        [[nodiscard]] bool wants_records() const override { return false; }
        [[nodiscard]] bool wants_samples() const override { return false; }
        // Keeps a copy, as the start time is looked up after the read.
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
    // This and the start time are checked before write_table() opens the output, so a refused
    // recording neither creates a CSV file nor empties an existing one.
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
        // Missing parent folders are made too, and a folder that already exists is no error.
        std::filesystem::create_directories(*a.out_dir, ec);
        if (ec) {
            std::fprintf(stderr, "yurnlog csv: %s: cannot create: %s\n", a.out_dir->c_str(),
                         ec.message().c_str());
            return EXIT_TROUBLE;
        }
    }
    int status = EXIT_SOUND;
    // The checks above leave exactly one file here. Without --out the path is empty, which
    // write_table() takes as standard output.
    if (!a.out_dir) return csv_one(a, *def, a.files[0], a.out);
    const auto names = csv_names(*a.out_dir, a.files);
    // One bad recording does not stop the others; the worst status is returned.
    for (std::size_t i = 0; i < a.files.size(); ++i)
        if (names[i]) status = std::max(status, csv_one(a, *def, a.files[i], names[i]));
    return status;
}

} // namespace

const Command csv_command{"csv", csv_help, csv};

} // namespace yurnlog::cli
