// logfile: the recording's file.
//
// Its name from the ECU's serial and the time, its clash-free creation with
// the header block as its first block, and the blocks after it, held back
// at keep-free's floor. The top of the log file's modules: it calls card
// care (cardcare), which calls the order file (logorder), the manifest of
// what was sent (logsent), the log directory (logdir), the block writer
// (logblock) and the names (lognames); this header gives all seven.
#pragma once

#include <cstddef>

#include "card/cardcare.h"
#include "card/logblock.h"
#include "card/logdir.h"
#include "card/lognames.h"
#include "card/logorder.h"
#include "card/logsent.h"

// Writes the block buffer at the end of the file's whole blocks. A block that
// cannot be written is counted as lost and leaves no hole: the next one goes
// where it would have gone. Told once when writes start failing, once when
// they work again (with the count), and at most once a minute in between.
void yurnlog_write_block();
// Creates the recording's file with the block buffer (the header block) as
// its first block: made without a name (or under a name unique to this
// process) and given its own name only once the header is on the card, so
// that no file without a header is ever seen, not even after a kill, and no
// other logger's file can take its place. The file is locked while it is
// open: no logger deletes it. 1 when the file is open; 0 when no file could
// be made (told once, not at every try, with the reason).
[[nodiscard]] int yurnlog_create_file();
// The module's setting, which its reset leaves alone (logfile_settings_reset
// puts it back).
struct logfile_settings_t {
    // false: new files always get a temporary name first, as on a file
    // system that cannot make unnamed ones (for tests).
    bool yurnlog_unnamed_files = true;
};
extern logfile_settings_t logfile_settings;
void logfile_settings_reset();

// Sets the parts of the file name (lognames) and the name of the first
// recording of that second in yurnlog_filename.
void logfile_set_name(const char* serial_field, size_t serial_size, const char* time_text);

// The creation's own state (the trouble making files, the temporary name)
// as at start-up, not the setting; each of the other five modules has its
// own reset.
void logfile_state_reset();
