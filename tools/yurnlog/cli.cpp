/*
 * Parses a command's arguments and holds the messages, summary lines and exit statuses that the
 * commands share. parse() walks one table whose rows point at members of Args, so a new option
 * needs a row and a field but no new branch. Functions that meet trouble print it to standard
 * error and return a status or an empty optional, so a caller can simply return. The Summary of a
 * read is the common currency: the Reporter, summary_line(), left_out() and status_of() all work
 * from its counts.
 */
#include "cli.h"

#include <algorithm>
#include <cinttypes>
#include <sys/stat.h>

namespace yurnlog::cli {

namespace {

// Every option of every command: a flag sets a bool, a value option fills
// a string. "" as the command means every command takes it.
struct Option {
    // An option that several commands take has a row for each of them, as its target or wording
    // may differ.
    std::string_view command;
    std::string_view name;
    std::string_view alias;
    // A row sets either this or `value`. parse() tests this one first and otherwise writes through
    // `value`, so a row with neither would go through a null member pointer.
    bool Args::*flag = nullptr;
    std::optional<std::string> Args::*value = nullptr;
    std::string_view needs = "a file name"; // what a value option's value is
};

// The fields are positional, so a value option has to write nullptr in the flag's place.
constexpr Option options[] = {
    {"", "--help", "-h", &Args::help},
    {"dump", "--brief", "", &Args::brief},
    {"csv", "--out", "", nullptr, &Args::out},
    {"csv", "--out-dir", "", nullptr, &Args::out_dir, "a folder name"},
    {"csv", "--channels", "", nullptr, &Args::channels},
    {"csv", "--absolute-time", "", &Args::absolute_time},
    {"info", "--channels", "", nullptr, &Args::channels},
    {"info", "--json", "", &Args::json},
    {"report", "--channels", "", nullptr, &Args::channels},
    {"report", "--out", "-o", nullptr, &Args::out},
    {"table", "--channels", "", nullptr, &Args::channels},
    {"table", "--x", "", nullptr, &Args::x, "a channel name"},
    {"table", "--y", "", nullptr, &Args::y, "a channel name"},
    {"table", "--z", "", nullptr, &Args::z, "a channel name"},
    {"table", "--x-edges", "", nullptr, &Args::x_edges, "the cells' edges"},
    {"table", "--y-edges", "", nullptr, &Args::y_edges, "the cells' edges"},
    {"follow", "--channels", "", nullptr, &Args::channels},
    {"follow", "--json", "", &Args::json},
    {"follow", "--from-start", "", &Args::from_start},
    {"watch", "--channels", "", nullptr, &Args::channels},
};

} // namespace

std::optional<Args> parse(std::string_view command, int argc, char** argv, std::string& error) {
    Args a;
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" counts as a file, not as an option.
        if (options_end || arg == "-" || !arg.starts_with("-")) {
            a.files.emplace_back(arg);
            continue;
        }
        // Only the first "--" is dropped. A second one is taken as a file name, because
        // options_end is tested earlier.
        if (arg == "--") {
            options_end = true;
            continue;
        }
        const Option* found = nullptr;
        std::optional<std::string_view> inline_value;
        for (const Option& o : options) {
            // Another command's option is passed over, and so ends as an unknown option.
            if (!o.command.empty() && o.command != command) continue;
            if (arg == o.name || (!o.alias.empty() && arg == o.alias)) {
                found = &o;
                break;
            }
            // For "--out=a.csv" the character at index 5 is '=' and the value starts at 6. The
            // test for '=' keeps "--out-dir=d" from matching "--out". Flags and aliases have no
            // such form: "--json=1" is an unknown option.
            if (o.value && arg.starts_with(o.name) && arg.size() > o.name.size() &&
                arg[o.name.size()] == '=') {
                found = &o;
                inline_value = arg.substr(o.name.size() + 1);
                break;
            }
        }
        if (!found) {
            error = "unknown option '" + std::string(arg) + "'";
            return std::nullopt;
        }
        if (found->flag) {
            a.*found->flag = true;
            continue;
        }
        if (!inline_value && i + 1 == argc) {
            error = "option '" + std::string(found->name) + "' needs " + std::string(found->needs);
            return std::nullopt;
        }
        // The next argument is consumed whatever it looks like, so "--out --help" writes to a file
        // named "--help".
        const std::string value = inline_value ? std::string(*inline_value) : argv[++i];
        // Catches both "--out=" and an empty argument after the option, so a value that is present
        // is never empty.
        if (value.empty()) {
            error = "option '" + std::string(found->name) + "' needs " + std::string(found->needs);
            return std::nullopt;
        }
        // When an option is repeated, the last value stays.
        a.*found->value = value;
    }
    return a;
}

void print(FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
}

int usage_error(std::string_view command, const std::string& what) {
    // A string_view need not end in a null character, so its length goes along as the precision of
    // %.*s, which has to be an int.
    std::fprintf(stderr, "yurnlog%s%.*s: %s\nTry 'yurnlog%s%.*s --help'.\n",
                 command.empty() ? "" : " ", static_cast<int>(command.size()), command.data(),
                 what.c_str(), command.empty() ? "" : " ", static_cast<int>(command.size()),
                 command.data());
    return EXIT_TROUBLE;
}

void Reporter::on_finding(const Finding& f) {
    if (shown_ < max_shown) {
        std::fprintf(to_, "%s\n", describe(file_, f).c_str());
        ++shown_;
    }
}

void Reporter::finish(const Summary& s) const {
    // The total comes from the reader's summary, so this belongs after the read. With 250 findings
    // and 100 printed, it tells of 150 more.
    const uint64_t found = s.defects + s.warnings;
    if (found > shown_)
        std::fprintf(to_, "%s: %" PRIu64 " more findings not shown\n", file_.c_str(),
                     found - shown_);
}

std::string plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Three lost samples and one cut block give "3 damaged samples, the rest of 1 block after damage".
std::string left_out(const Summary& s) {
    std::string what = plural(s.samples_lost, "damaged sample", "damaged samples");
    if (s.blocks_cut > 0)
        what += ", the rest of " + plural(s.blocks_cut, "block", "blocks") + " after damage";
    return what;
}

std::string summary_line(const std::string& file, const Summary& s) {
    std::string line = file + ": ";
    line += s.defects == 0 ? "OK" : plural(s.defects, "defect", "defects");
    if (s.warnings > 0) line += ", " + plural(s.warnings, "warning", "warnings");
    if (s.not_a_log) return line + ": not a yurnlog file";
    line += ": " + plural(s.blocks, "block", "blocks") + "; records:";
    // The loop index doubles as the RecordType value and the index into the counts. Unknown
    // records are named only when there were some; the other types are listed even at 0.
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

// Knows nothing of read errors: callers here deal with an unreadable file first, as this gives
// only 0 or 1.
int status_of(const Summary& s) {
    return s.sound() ? EXIT_SOUND : EXIT_DEFECT;
}

// Compares device and inode, so links and different spellings of one path count as the same file.
// A path that does not exist equals nothing, not even itself.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<Definition> definition(std::string_view command, const std::string& path) {
    std::string error;
    auto def = load_definition(path, error);
    if (!def)
        std::fprintf(stderr, "yurnlog %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                     error.c_str());
    return def;
}

std::optional<Recording> take_recording(std::string_view command, const std::string& file,
                                        const Definition* def, bool keep_values, int& status) {
    Recording r = read_recording(file, def, keep_values);
    const auto name = static_cast<int>(command.size());
    if (!r.summary.readable()) {
        // The statuses are ordered by gravity, so std::max keeps the worst one over several files.
        status = std::max(status, unreadable(command, file, r.summary));
        return std::nullopt;
    }
    if (r.summary.not_a_log) {
        std::fprintf(stderr, "yurnlog %.*s: %s: not a yurnlog file\n", name, command.data(),
                     file.c_str());
        status = std::max(status, EXIT_DEFECT);
        return std::nullopt;
    }
    // A misfit does not withhold the recording: the caller still gets it, with the status raised.
    // EXIT_TROUBLE is the highest status, so the plain assignment cannot lower it, nor can the
    // std::max below.
    if (!r.sample_size_error.empty()) {
        std::fprintf(stderr, "yurnlog %.*s: %s: %s\n", name, command.data(), file.c_str(),
                     r.sample_size_error.c_str());
        status = EXIT_TROUBLE;
    }
    status = std::max(status, status_of(r.summary));
    return r;
}

} // namespace yurnlog::cli
