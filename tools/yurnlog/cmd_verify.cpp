// yurnlog verify: is each file a sound log?
#include <cstdio>

#include "cli.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view verify_help =
    R"(Usage: yurnlog verify FILE...
Check that each FILE is a sound yurnlog file: a whole number of 512-byte
blocks, each ended by 0x0A; the ten header lines in order, then zeros; in
every data block whole records back to back and then only zeros; every
record's check right. Each defect is printed with the block, the byte
offset in the file and what is wrong; then one line per file: OK or the
number of defects, the records by kind and the realtime samples.
Warnings do not make a file unsound: an unknown record kind; a sample whose
time goes back from the one before it (by how much, where), as when two
recordings were spliced into one; and a last block cut short by the end of
the file when everything else is sound, as a power cut during its write
leaves it (the same damage with any defect elsewhere is a defect).

  -h, --help   show this help

Exit status: 0 when every file is sound, 1 when any defect was found,
2 for a usage error or a file that cannot be read.
)";

int verify(const Args& a) {
    if (a.files.empty()) return usage_error("verify", "no file given");
    int status = EXIT_SOUND;
    for (const std::string& file : a.files) {
        // A name is shown as a header text is: a line feed or an ESC in it
        // cannot act on the terminal.
        const std::string shown = terminal_text(file);
        Reporter reporter(shown, stdout);
        const Summary s = read_log(file, reporter);
        reporter.finish(s);
        if (!s.readable()) {
            std::fflush(stdout);
            status = unreadable("verify", file, s);
            continue;
        }
        std::printf("%s\n", summary_line(shown, s).c_str());
        if (status == EXIT_SOUND) status = status_of(s);
    }
    return status;
}

} // namespace

const Command verify_command{"verify", verify_help, verify};

} // namespace yurnlog::cli
