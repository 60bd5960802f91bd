// cli: what the commands of yurnlog share: the exit statuses, the one table
// of options and its parser, the findings printer, the one line a file gets,
// and the messages for what keeps a command from doing its job.
//
// The findings of verify and dump are their output and go to standard
// output; what keeps a command from doing its job (a usage error, a file
// that cannot be read or written) goes to standard error. The exit status
// is the same for every command: 0 sound, 1 a defect was found, 2 the
// command could not do its job.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels.h"
#include "recording.h"
#include "yurnlog_reader.h"

namespace yurnlog::cli {

inline constexpr int EXIT_SOUND = 0;
inline constexpr int EXIT_DEFECT = 1;
inline constexpr int EXIT_TROUBLE = 2;

// Everything any command may be given; the table in cli.cpp says which
// command takes which option.
struct Args {
    std::vector<std::string> files;
    bool brief = false;
    std::optional<std::string> out;
    std::optional<std::string> out_dir;
    std::optional<std::string> channels;
    std::optional<std::string> x, y, z; // table's channels
    std::optional<std::string> x_edges, y_edges;
    bool absolute_time = false;
    bool json = false;
    bool from_start = false;
    bool help = false;
};

// Options may stand anywhere before "--"; a value follows its option or an
// equals sign.
std::optional<Args> parse(std::string_view command, int argc, char** argv, std::string& error);

void print(FILE* to, std::string_view text);
int usage_error(std::string_view command, const std::string& what);

// Prints findings as they come, up to a limit per file: a file of garbage
// has a defect in every block, and the first hundred tell the story.
class Reporter : public Visitor {
  public:
    Reporter(std::string file, FILE* to) : file_(std::move(file)), to_(to) {}
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return false; }
    void on_finding(const Finding& f) override;
    void finish(const Summary& s) const;

  protected:
    std::string file_;
    FILE* to_;

  private:
    static constexpr uint64_t max_shown = 100;
    uint64_t shown_ = 0;
};

std::string plural(uint64_t n, const char* one, const char* many);
// What a damaged file holds beyond the samples that could be read.
std::string left_out(const Summary& s);
// The one line a file gets: its state, then what it holds.
std::string summary_line(const std::string& file, const Summary& s);

int unreadable(std::string_view command, const std::string& file, const Summary& s);
int status_of(const Summary& s);
bool same_file(const std::string& a, const std::string& b);

// The channel definition at `path`; what is wrong with it is said on
// standard error.
std::optional<Definition> definition(std::string_view command, const std::string& path);

// Reads a file for info or report. What keeps it from being shown (it cannot
// be read, is no log) is said on standard error and gives none; a definition
// that does not fit is said too. `status` rises to what the file deserves.
std::optional<Recording> take_recording(std::string_view command, const std::string& file,
                                        const Definition* def, bool keep_values, int& status);

// The commands, each in a file of its own: its help text and what it does.
struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const Args&);
};

extern const Command verify_command;
extern const Command dump_command;
extern const Command csv_command;
extern const Command info_command;
extern const Command report_command;
extern const Command table_command;
extern const Command follow_command;
extern const Command watch_command;

} // namespace yurnlog::cli
