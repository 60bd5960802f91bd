// yurnlog_reader: reads yurnlog files for the inspector.
//
// A log is read as a stream of 512-byte blocks, a regular file through
// mapped windows of fixed size and anything else through one buffer, so a
// file of any length is checked in constant memory. The reader
// knows the block and record framing, the ten header lines and the record
// kinds. It tells a visitor about the header, every record whose framing
// fits its block, every realtime sample paired with its timestamp, and every
// finding (a defect or a warning), and sums the file up. Of the logger it
// shares only facts (the CRC step, the format's constants), so that it
// checks what the logger wrote instead of repeating how the logger writes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "yurnlog_format.h"

namespace yurnlog {

// ------------------------------------------------------------------ format
// The facts of the format come from the one header that states them (see
// yurnlog_format.h for what each means); the reading is this reader's own.
inline constexpr std::size_t BLOCK_SIZE = YURNLOG_BLOCK_SIZE;
inline constexpr std::size_t BLOCK_LAST = YURNLOG_BLOCK_LAST;
inline constexpr uint8_t BLOCK_END = YURNLOG_BLOCK_END;
inline constexpr uint8_t RECORD_START = YURNLOG_RECORD_START;
inline constexpr std::size_t RECORD_FRAMING = YURNLOG_RECORD_OVERHEAD;

inline constexpr uint8_t KIND_CONFIG = YURNLOG_KIND_CONFIG;
inline constexpr uint8_t KIND_CONFIG_0D = YURNLOG_KIND_CONFIG_0D;
inline constexpr uint8_t KIND_CONFIG_0E = YURNLOG_KIND_CONFIG_0E;
inline constexpr uint8_t KIND_TIMESTAMP = YURNLOG_KIND_TIMESTAMP;
inline constexpr uint8_t KIND_REALTIME = YURNLOG_KIND_REALTIME;
inline constexpr uint8_t EEPROM_INDEX = YURNLOG_EEPROM_INDEX;
inline constexpr uint8_t EEPROM_LENGTH = YURNLOG_EEPROM_LENGTH;
inline constexpr uint8_t TIMESTAMP_LENGTH = YURNLOG_TIMESTAMP_LENGTH;
inline constexpr std::array<uint8_t, 3> REALTIME_PREFIX = YURNLOG_REALTIME_PREFIX;

// CRC-16/MODBUS of a record body (register started at 0xFFFF), as stored.
[[nodiscard]] uint16_t record_check(std::span<const uint8_t> body);

// ------------------------------------------------------------------ header
enum class HeaderLine : uint8_t {
    title,
    block_size,
    log_version,
    current_time,
    creator,
    version,
    serial_number,
    compilation_time,
    signature,
    compile_options,
};
inline constexpr std::size_t HEADER_LINES = YURNLOG_HDR_LINES;

// The name a header line is known by ("SerialNumber"), and how it begins
// ("SerialNumber="): the value is what follows.
[[nodiscard]] std::string_view header_line_name(HeaderLine line);
[[nodiscard]] std::string_view header_line_prefix(HeaderLine line);

struct Header {
    // The value of each line found in its place, empty when missing.
    std::array<std::optional<std::string>, HEADER_LINES> values;
    [[nodiscard]] const std::optional<std::string>& operator[](HeaderLine line) const {
        return values[static_cast<std::size_t>(line)];
    }
};

// ----------------------------------------------------------------- records
enum class RecordType : uint8_t { config_page, eeprom_page, timestamp, realtime, unknown };
inline constexpr std::size_t RECORD_TYPES = 5;
[[nodiscard]] std::string_view record_type_name(RecordType type);

struct Record {
    uint64_t block = 0;
    uint64_t offset = 0; // of the record start in the file
    uint8_t kind = 0;
    uint8_t length = 0;            // the length byte
    std::span<const uint8_t> data; // the `length` bytes after the length byte
    uint16_t check = 0;            // as stored
    uint16_t expected = 0;         // as computed from the body
    RecordType type = RecordType::unknown;
    std::optional<uint8_t> index;     // config pages of kind 5
    std::span<const uint8_t> payload; // page bytes, sample bytes or timestamp bytes
    int32_t timestamp_ms = 0;         // timestamp records
    bool malformed = false;           // the body lacks its kind's layout
    // Check matched and the body has its kind's layout.
    [[nodiscard]] bool sound() const { return check == expected && !malformed; }
};

struct Sample {
    int32_t timestamp_ms = 0;
    std::span<const uint8_t> bytes;
    uint64_t block = 0;
    uint64_t offset = 0; // of the realtime record
};

// ---------------------------------------------------------------- findings
enum class Severity : uint8_t { defect, warning };

struct Finding {
    Severity severity = Severity::defect;
    std::optional<uint64_t> block; // none for findings about the file as a whole
    std::string message;           // what was being read and what is wrong
};

// "FILE: block 7 (offset 3584): record at offset 3620: check 0x1234, expected 0xABCD";
// warnings read "FILE: warning: block ...".
[[nodiscard]] std::string describe(std::string_view file, const Finding& finding);

// ----------------------------------------------------------------- reading
class Visitor {
  public:
    virtual ~Visitor() = default;
    // Asked once a file: a visitor that wants no records or samples spares
    // the walk a call for each (millions in a day's log).
    [[nodiscard]] virtual bool wants_records() const { return true; }
    [[nodiscard]] virtual bool wants_samples() const { return true; }
    virtual void on_header(const Header& /*header*/) {}
    // Every record whose framing fits its block, sound or not.
    virtual void on_record(const Record& /*record*/) {}
    // Every sound realtime record that follows its timestamp record.
    virtual void on_sample(const Sample& /*sample*/) {}
    virtual void on_finding(const Finding& /*finding*/) {}
};

struct Summary {
    std::string io_error;   // set when the file could not be opened or read
    bool not_a_log = false; // the walk stopped at block 0
    uint64_t file_size = 0;
    uint64_t blocks = 0;                          // whole blocks
    std::array<uint64_t, RECORD_TYPES> records{}; // sound records by type
    uint64_t samples = 0;
    uint64_t samples_lost = 0; // realtime records that were damaged or lacked their timestamp
    uint64_t blocks_cut = 0;   // data blocks not read past a damaged record
    std::size_t sample_min = 0;
    std::size_t sample_max = 0;
    int32_t first_ms = 0;
    int32_t last_ms = 0;
    uint64_t first_offset = 0; // of the first sample's realtime record
    // The last block when the file ends inside it, as a power cut during its
    // write leaves it: told once the whole file is read, a warning when
    // everything else is sound and a defect otherwise.
    struct CutBlock {
        uint64_t block = 0;
        std::size_t bytes = 0;
        uint64_t samples = 0; // taken from its whole records
    };
    std::optional<CutBlock> cut_block;
    uint64_t defects = 0;
    uint64_t warnings = 0;
    [[nodiscard]] bool readable() const { return io_error.empty(); }
    [[nodiscard]] bool sound() const { return readable() && defects == 0; }
};

// A visitor that wants neither records nor samples may have a large file
// walked on several threads; it then gets the first FINDINGS_KEPT findings
// of each part of the file, in file order, while the summary counts all.
inline constexpr std::size_t FINDINGS_KEPT = 1000;

// Reads the file at path from start to end and reports to the visitor.
// `threads` 0 lets the reader choose; 1 walks the file on this thread.
Summary read_log(const std::string& path, Visitor& visitor, unsigned threads = 0);

// The same over a log already in memory. `parts` above 1 walks it in that
// many parts, one after another on this thread, cut and summed up as
// read_log's threads are (for a visitor that wants neither records nor
// samples); 0 lets the reader choose.
Summary read_log_bytes(std::span<const uint8_t> bytes, Visitor& visitor, unsigned parts = 1);

} // namespace yurnlog
