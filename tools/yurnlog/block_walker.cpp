// block_walker: the header block's lines and a data block's records, each
// checked where it lies, nothing copied out of the block.
#include "block_walker.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "record_check.h"

namespace yurnlog {

// ------------------------------------------------------------------ names
namespace {

struct HeaderLineForm {
    std::string_view name;
    std::string_view prefix;
    std::string_view form; // shown in messages after the prefix
    bool (*valid)(std::string_view value);
};

bool any_value(std::string_view /*value*/) {
    return true;
}
bool empty_value(std::string_view value) {
    return value.empty();
}
bool is_512(std::string_view value) {
    return value == YURNLOG_HDR_BLOCK_SIZE_VALUE;
}
bool is_version_2(std::string_view value) {
    return value == YURNLOG_HDR_LOG_VERSION_VALUE;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// YYYY-MM-DD hh:mm:ss
bool is_date_time(std::string_view value) {
    static constexpr std::string_view form = "dddd-dd-dd dd:dd:dd";
    if (value.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i)
        if (form[i] == 'd' ? !is_digit(value[i]) : value[i] != form[i]) return false;
    return true;
}

bool is_hex8(std::string_view value) {
    return value.size() == 8 && std::all_of(value.begin(), value.end(), [](char c) {
               return is_digit(c) || (c >= 'A' && c <= 'F');
           });
}

constexpr std::array<HeaderLineForm, HEADER_LINES> header_forms{{
    {"title", YURNLOG_HDR_TITLE, "", empty_value},
    {"BlockSize", YURNLOG_HDR_BLOCK_SIZE, YURNLOG_HDR_BLOCK_SIZE_VALUE, is_512},
    {"LogVersion", YURNLOG_HDR_LOG_VERSION, YURNLOG_HDR_LOG_VERSION_VALUE, is_version_2},
    {"CurrentTime", YURNLOG_HDR_CURRENT_TIME, "YYYY-MM-DD hh:mm:ss", is_date_time},
    {"Creator", YURNLOG_HDR_CREATOR, "", any_value},
    {"Version", YURNLOG_HDR_VERSION, "", any_value},
    {"SerialNumber", YURNLOG_HDR_SERIAL_NUMBER, "", any_value},
    {"CompilationTime", YURNLOG_HDR_COMPILATION_TIME, "", any_value},
    {"Signature", YURNLOG_HDR_SIGNATURE, "", any_value},
    {"CompileOptions", YURNLOG_HDR_COMPILE_OPTIONS, "8 upper-case hex digits", is_hex8},
}};

// What a line must begin with to be taken for a given header line, so that a
// line with a wrong value is told apart from a missing one.
std::string_view header_key(std::size_t i) {
    // The title up to its comma: "# Yurn Log Header".
    static constexpr std::string_view title = YURNLOG_HDR_TITLE;
    static const std::string_view title_key = title.substr(0, title.find(','));
    return i == 0 ? title_key : header_forms[i].prefix;
}

} // namespace

std::string_view header_line_name(HeaderLine line) {
    return header_forms[static_cast<std::size_t>(line)].name;
}

std::string_view header_line_prefix(HeaderLine line) {
    return header_forms[static_cast<std::size_t>(line)].prefix;
}

std::string_view record_type_name(RecordType type) {
    static constexpr std::array<std::string_view, RECORD_TYPES> names{
        "config page", "EEPROM page", "timestamp", "realtime", "unknown"};
    return names[static_cast<std::size_t>(type)];
}

// --------------------------------------------------------------- messages
std::string format(const char* fmt, ...) {
    std::array<char, 256> buf{};
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf.data(), buf.size(), fmt, args);
    va_end(args);
    return std::string(buf.data(), static_cast<std::size_t>(std::clamp(n, 0, 255)));
}

namespace {

// Bytes as a quoted text a terminal can show: printable ASCII as it is,
// anything else as \xHH, at most 40 bytes.
std::string quoted(std::span<const uint8_t> bytes) {
    static constexpr std::size_t max_shown = 40;
    std::string s = "\"";
    for (std::size_t i = 0; i < std::min(bytes.size(), max_shown); ++i) {
        const uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            s += static_cast<char>(c);
        else
            s += format("\\x%02X", c);
    }
    s += '"';
    if (bytes.size() > max_shown) s += "...";
    return s;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

std::string describe(std::string_view file, const Finding& finding) {
    std::string s(file);
    s += ": ";
    if (finding.severity == Severity::warning) s += "warning: ";
    if (finding.block)
        s += format("block %" PRIu64 " (offset %" PRIu64 "): ", *finding.block,
                    *finding.block * BLOCK_SIZE);
    s += finding.message;
    return s;
}

namespace {

std::size_t first_nonzero(const uint8_t* b, std::size_t from, std::size_t to) {
    // A whole-block OR first: the zero fill is most of many blocks, and the
    // compiler turns this loop into wide loads.
    unsigned any = 0;
    for (std::size_t i = from; i < to; ++i) any |= b[i];
    if (any == 0) return to;
    while (b[from] == 0) ++from;
    return from;
}

} // namespace

bool BlockWalker::block(const uint8_t* b, uint64_t n, std::size_t have) {
    block_ = n;
    const bool whole = have == BLOCK_SIZE;
    const uint64_t findings = summary_.defects + summary_.warnings;
    if (n == 0 && !header(b, have)) return false;
    if (!whole && n == 0)
        defect(truncated(have));
    else if (whole && b[BLOCK_SIZE - 1] != BLOCK_END)
        defect(format("byte 511 (offset %" PRIu64 ") is 0x%02X, expected 0x0A", at(511),
                      b[BLOCK_SIZE - 1]));
    if (n == 0) return true;
    const uint64_t samples_before = summary_.samples;
    records(b, std::min(have, BLOCK_LAST + 1), whole);
    if (!whole) summary_.cut_block = {n, have, summary_.samples - samples_before};
    if (whole && common_only_ && summary_.defects + summary_.warnings == findings)
        layout_.learn(b, starts_.data(), count_, fill_);
    return true;
}

bool BlockWalker::blocks(const uint8_t* b, uint64_t n, std::size_t count) {
    while (count > 0) {
        if (n > 0) {
            // After a block that did not fit, one is tried at a time, then
            // twice as many each time they all fit: a log whose blocks do not
            // look alike costs the walk one block's try a block, not a batch's.
            const std::size_t tried = std::min({count, layout_.batch(), fitting_run_});
            // The next try's blocks asked for while these are checked: the
            // processor's own prefetch stops at the end of a page, about a
            // batch, so each batch would begin by waiting on memory.
            static constexpr std::size_t CACHE_LINE = 64;
            const std::size_t next = std::min(count, 2 * tried) * BLOCK_SIZE;
            for (std::size_t at = tried * BLOCK_SIZE; at < next; at += CACHE_LINE)
                __builtin_prefetch(b + at);
            const std::size_t fit = layout_.fitting(b, tried);
            if (fit > 0) {
                block_ = n;
                take_fitting(b, fit);
            }
            b += fit * BLOCK_SIZE;
            n += fit;
            count -= fit;
            if (fit == tried && fit > 0) {
                fitting_run_ = 2 * fit;
                continue;
            }
            fitting_run_ = 1;
            if (count == 0) break;
        }
        if (!block(b, n, BLOCK_SIZE)) return false;
        b += BLOCK_SIZE;
        ++n;
        --count;
    }
    return true;
}

std::string BlockWalker::truncated(std::size_t have) {
    return format("truncated: the file ends %zu bytes into this block, %zu bytes short", have,
                  BLOCK_SIZE - have);
}

void BlockWalker::file_end() {
    if (!summary_.cut_block) return;
    const Summary::CutBlock& cut = *summary_.cut_block;
    // A power cut while the last block was written tears that block alone:
    // whole blocks before it that are all sound are what the logger wrote.
    if (summary_.defects == 0) {
        std::string message = format("ends in a block cut short, as after a power cut: %" PRIu64
                                     " samples in whole blocks",
                                     summary_.samples - cut.samples);
        report(Severity::warning, std::nullopt, message);
    } else {
        std::string message = truncated(cut.bytes);
        report(Severity::defect, cut.block, message);
    }
}

Finding time_back(uint64_t offset, int32_t from, int32_t to) {
    return {Severity::warning, offset / BLOCK_SIZE,
            format("record at offset %" PRIu64 ": time goes back %" PRId64 " ms, from %" PRId32
                   " to %" PRId32 " ms",
                   offset, -static_cast<int64_t>(clock_step(from, to)), from, to)};
}

void BlockWalker::take_fitting(const uint8_t* b, std::size_t count) {
    summary_.records[static_cast<std::size_t>(RecordType::timestamp)] +=
        count * layout_.timestamps();
    const std::size_t samples = layout_.samples();
    summary_.records[static_cast<std::size_t>(RecordType::realtime)] += count * samples;
    if (samples == 0) return;
    const auto timestamp_of = [&](const uint8_t* block, std::size_t i) {
        const uint8_t* t = block + layout_.timestamp_of(i) + 4;
        return static_cast<int32_t>((static_cast<uint32_t>(t[0]) << 24) |
                                    (static_cast<uint32_t>(t[1]) << 16) |
                                    (static_cast<uint32_t>(t[2]) << 8) | t[3]);
    };
    const std::size_t size = layout_.sample_size();
    // Time that goes back is told where it does, by sample() below: only
    // its steps are looked at here, as unsigned differences whose top bit
    // is set when the step is back.
    uint32_t back = 0;
    if (!samples_wanted_) {
        auto last =
            static_cast<uint32_t>(summary_.samples > 0 ? summary_.last_ms : timestamp_of(b, 0));
        for (std::size_t k = 0; k < count; ++k)
            for (std::size_t i = 0; i < samples; ++i) {
                const auto t = static_cast<uint32_t>(timestamp_of(b + k * BLOCK_SIZE, i));
                back |= t - last;
                last = t;
            }
    }
    if (!samples_wanted_ && (back >> 31) == 0) {
        // What sample() would make of them, all at once.
        if (summary_.samples == 0) {
            summary_.sample_min = summary_.sample_max = size;
            summary_.first_ms = timestamp_of(b, 0);
            summary_.first_offset = at(layout_.sample_at(0));
        }
        summary_.sample_min = std::min(summary_.sample_min, size);
        summary_.sample_max = std::max(summary_.sample_max, size);
        summary_.last_ms = timestamp_of(b + (count - 1) * BLOCK_SIZE, samples - 1);
        summary_.samples += count * samples;
        return;
    }
    for (std::size_t k = 0; k < count; ++k, b += BLOCK_SIZE, ++block_)
        for (std::size_t i = 0; i < samples; ++i) {
            const std::size_t start = layout_.sample_at(i);
            sample(std::span(b + start + 4 + REALTIME_PREFIX.size(), size), at(start),
                   timestamp_of(b, i));
        }
}

void BlockWalker::report(Severity severity, std::optional<uint64_t> block, std::string& message) {
    ++(severity == Severity::defect ? summary_.defects : summary_.warnings);
    visitor_.on_finding(Finding{severity, block, std::move(message)});
}

bool BlockWalker::header(const uint8_t* b, std::size_t have) {
    const std::size_t avail = std::min(have, BLOCK_LAST + 1);
    const std::string_view text(reinterpret_cast<const char*>(b), avail);
    const std::string_view key = header_key(0);
    if (text.substr(0, key.size()) != key.substr(0, std::min(key.size(), avail))) {
        summary_.not_a_log = true;
        defect(format("not a yurnlog file: expected the header line \"%.*s\", found %s",
                      static_cast<int>(header_forms[0].prefix.size()),
                      header_forms[0].prefix.data(),
                      quoted(std::span(b, std::min<std::size_t>(avail, 27))).c_str()));
        return false;
    }
    const std::size_t text_end = std::min(text.find('\0'), avail);
    Header h;
    std::size_t expect = 0; // the next header line looked for
    std::size_t pos = 0;
    while (pos < text_end) {
        const std::size_t nl = text.find('\n', pos);
        if (nl >= text_end) {
            if (have == BLOCK_SIZE)
                defect(
                    format("header: the text at offset %" PRIu64 " is not ended by 0x0A", at(pos)));
            break;
        }
        header_line(h, text.substr(pos, nl - pos), pos, expect);
        pos = nl + 1;
    }
    if (have == BLOCK_SIZE) {
        missing_lines(expect, HEADER_LINES);
        const std::size_t q = first_nonzero(b, text_end, BLOCK_LAST + 1);
        if (q <= BLOCK_LAST)
            defect(format("header: byte 0x%02X at offset %" PRIu64
                          " after the header text, expected zero fill",
                          b[q], at(q)));
    }
    visitor_.on_header(h);
    return true;
}

void BlockWalker::missing_lines(std::size_t& from, std::size_t to) {
    for (; from < to; ++from)
        defect(format("header line %zu (%.*s) is missing", from + 1,
                      static_cast<int>(header_forms[from].name.size()),
                      header_forms[from].name.data()));
}

void BlockWalker::header_line(Header& h, std::string_view line, std::size_t pos,
                              std::size_t& expect) {
    std::size_t i = expect;
    while (i < HEADER_LINES && !line.starts_with(header_key(i))) ++i;
    if (i == HEADER_LINES) {
        defect(format("header: unexpected line %s at offset %" PRIu64,
                      quoted(as_bytes(line)).c_str(), at(pos)));
        return;
    }
    missing_lines(expect, i);
    expect = i + 1;
    const HeaderLineForm& f = header_forms[i];
    const auto control = std::find_if(line.begin(), line.end(), [](char c) {
        return static_cast<uint8_t>(c) < 0x20 || c == 0x7F;
    });
    if (control != line.end())
        defect(format("header line %zu (%.*s): control character 0x%02X at offset %" PRIu64, i + 1,
                      static_cast<int>(f.name.size()), f.name.data(),
                      static_cast<uint8_t>(*control),
                      at(pos + static_cast<std::size_t>(control - line.begin()))));
    const std::string_view value =
        line.starts_with(f.prefix) ? line.substr(f.prefix.size()) : std::string_view{};
    if (!line.starts_with(f.prefix) || !f.valid(value)) {
        defect(format("header line %zu (%.*s): expected \"%.*s%.*s\", found %s", i + 1,
                      static_cast<int>(f.name.size()), f.name.data(),
                      static_cast<int>(f.prefix.size()), f.prefix.data(),
                      static_cast<int>(f.form.size()), f.form.data(),
                      quoted(as_bytes(line)).c_str()));
        return;
    }
    h.values[i] = std::string(value);
}

void BlockWalker::records(const uint8_t* b, std::size_t avail, bool whole) {
    std::size_t p = 0;
    std::size_t n = 0;
    Stop stop = Stop::end;
    while (p < avail) {
        if (b[p] == 0) {
            stop = Stop::zero_fill;
            break;
        }
        if (b[p] != RECORD_START) {
            stop = Stop::bad_start;
            break;
        }
        if (p + RECORD_FRAMING > avail) {
            stop = whole ? Stop::too_late : Stop::cut_short;
            break;
        }
        if (b[p + 1] != 0) {
            stop = Stop::bad_second;
            break;
        }
        const std::size_t last = p + b[p + 3] + RECORD_FRAMING - 1;
        if (last > BLOCK_LAST) {
            stop = Stop::past_block;
            break;
        }
        if (last >= avail) {
            stop = Stop::cut_short;
            break;
        }
        starts_[n++] = static_cast<uint16_t>(p);
        p = last + 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t q = starts_[i];
        expected_[i] = check_of(b + q + 1, b[q + 3] + 3U);
    }
    bool timestamp_pending = false;
    int32_t timestamp = 0;
    common_only_ = false;
    bool common = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (common_record(b, starts_[i], expected_[i], timestamp_pending, timestamp)) continue;
        common = false;
        if (!record(b, starts_[i], expected_[i], timestamp_pending, timestamp)) return;
    }
    stopped(b, stop, p, avail, n > 0 || !whole);
    common_only_ = common && n > 0;
    count_ = n;
    fill_ = p;
}

bool BlockWalker::common_record(const uint8_t* b, std::size_t p, uint16_t expected,
                                bool& timestamp_pending, int32_t& timestamp) {
    if (records_wanted_) return false;
    const uint8_t kind = b[p + 2];
    const uint8_t length = b[p + 3];
    const std::size_t last = p + length + RECORD_FRAMING - 1;
    if ((b[last - 1] | (b[last] << 8)) != expected) return false;
    const uint8_t* data = b + p + 4;
    if (kind == KIND_TIMESTAMP && length == TIMESTAMP_LENGTH) {
        ++summary_.records[static_cast<std::size_t>(RecordType::timestamp)];
        timestamp_pending = true;
        timestamp = static_cast<int32_t>((static_cast<uint32_t>(data[0]) << 24) |
                                         (static_cast<uint32_t>(data[1]) << 16) |
                                         (static_cast<uint32_t>(data[2]) << 8) | data[3]);
        return true;
    }
    if (kind == KIND_REALTIME && timestamp_pending && length >= REALTIME_PREFIX.size() &&
        std::equal(REALTIME_PREFIX.begin(), REALTIME_PREFIX.end(), data)) {
        ++summary_.records[static_cast<std::size_t>(RecordType::realtime)];
        const std::size_t prefix = REALTIME_PREFIX.size();
        sample(std::span(data + prefix, length - prefix), at(p), timestamp);
        timestamp_pending = false;
        return true;
    }
    return false;
}

bool BlockWalker::record(const uint8_t* b, std::size_t p, uint16_t expected,
                         bool& timestamp_pending, int32_t& timestamp) {
    const uint64_t off = at(p);
    const uint8_t kind = b[p + 2];
    const uint8_t length = b[p + 3];
    const std::size_t last = p + length + RECORD_FRAMING - 1;
    Record r;
    r.block = block_;
    r.offset = off;
    r.kind = kind;
    r.length = length;
    r.data = std::span(b + p + 4, length);
    r.check = static_cast<uint16_t>(b[last - 1] | (b[last] << 8));
    r.expected = expected;
    if (r.check != r.expected) {
        lose_if_sample(kind);
        if (records_wanted_) visitor_.on_record(r);
        cut(format("record at offset %" PRIu64 ": check 0x%04X, expected 0x%04X", off, r.check,
                   r.expected));
        return false;
    }
    classify(r);
    if (r.type == RecordType::realtime) {
        if (!timestamp_pending && !r.malformed) {
            r.malformed = true;
            defect(format(
                "record at offset %" PRIu64 ": realtime sample without its timestamp record", off));
        }
        if (r.malformed) ++summary_.samples_lost;
    }
    if (r.sound()) ++summary_.records[static_cast<std::size_t>(r.type)];
    if (records_wanted_) visitor_.on_record(r);
    if (r.type == RecordType::realtime && r.sound()) sample(r, timestamp);
    timestamp_pending = r.type == RecordType::timestamp && r.sound();
    if (timestamp_pending) timestamp = r.timestamp_ms;
    return true;
}

void BlockWalker::stopped(const uint8_t* b, Stop stop, std::size_t p, std::size_t avail,
                          bool quiet_if_empty) {
    const uint64_t off = at(p);
    switch (stop) {
    case Stop::end:
    case Stop::cut_short:
        return;
    case Stop::zero_fill: {
        const std::size_t q = first_nonzero(b, p, avail);
        if (q < avail)
            defect(format("garbage after the records: byte 0x%02X at offset %" PRIu64
                          " in the zero fill that begins at offset %" PRIu64,
                          b[q], at(q), off));
        else if (!quiet_if_empty)
            warning("data block holds no records");
        return;
    }
    case Stop::bad_start:
        cut(format("record at offset %" PRIu64
                   ": found 0x%02X where a record start (0x0A) or the zero fill "
                   "was expected",
                   off, b[p]));
        return;
    case Stop::too_late:
        cut(format("record at offset %" PRIu64
                   ": begins at byte %zu, too late in the block for a whole "
                   "record",
                   off, p));
        return;
    case Stop::bad_second:
        cut(format("record at offset %" PRIu64 ": byte 0x%02X after the record start, "
                   "expected 0x00",
                   off, b[p + 1]));
        return;
    case Stop::past_block: {
        const uint8_t kind = b[p + 2];
        const uint8_t length = b[p + 3];
        lose_if_sample(kind);
        cut(format("record at offset %" PRIu64 " (kind 0x%02X): length %u runs past "
                   "the block: it would end at byte %zu, records end by byte 510",
                   off, kind, length, p + length + RECORD_FRAMING - 1));
        return;
    }
    }
}

void BlockWalker::cut(std::string message) {
    ++summary_.blocks_cut;
    defect(std::move(message));
}

void BlockWalker::lose_if_sample(uint8_t kind) {
    if (kind == KIND_REALTIME) ++summary_.samples_lost;
}

void BlockWalker::classify(Record& r) {
    const auto bad = [&](const char* what) {
        r.malformed = true;
        defect(format("record at offset %" PRIu64 ": %s record with length %u, %s", r.offset,
                      std::string(record_type_name(r.type)).c_str(), r.length, what));
    };
    switch (r.kind) {
    case KIND_TIMESTAMP:
        r.type = RecordType::timestamp;
        r.payload = std::span(r.data.data(), r.length);
        if (r.length != TIMESTAMP_LENGTH) return bad("expected 4");
        r.timestamp_ms = static_cast<int32_t>((static_cast<uint32_t>(r.data[0]) << 24) |
                                              (static_cast<uint32_t>(r.data[1]) << 16) |
                                              (static_cast<uint32_t>(r.data[2]) << 8) | r.data[3]);
        return;
    case KIND_REALTIME:
        r.type = RecordType::realtime;
        if (r.length < REALTIME_PREFIX.size() ||
            !std::equal(REALTIME_PREFIX.begin(), REALTIME_PREFIX.end(), r.data.begin()))
            return bad("expected 00 00 01 and the sample bytes");
        r.payload = r.data.subspan(REALTIME_PREFIX.size());
        return;
    case KIND_CONFIG:
        r.type = RecordType::config_page;
        if (r.length == 0) return bad("expected an index byte");
        r.index = r.data[0];
        r.payload = r.data.subspan(1);
        if (r.index == EEPROM_INDEX) {
            r.type = RecordType::eeprom_page;
            if (r.length != EEPROM_LENGTH) return bad("expected 0x41");
        }
        return;
    case KIND_CONFIG_0D:
    case KIND_CONFIG_0E:
        r.type = RecordType::config_page;
        r.payload = std::span(r.data.data(), r.length);
        return;
    default:
        r.type = RecordType::unknown;
        r.payload = std::span(r.data.data(), r.length);
        warning(format("record at offset %" PRIu64 ": unknown record kind 0x%02X (length %u)",
                       r.offset, r.kind, r.length));
    }
}

void BlockWalker::sample(std::span<const uint8_t> payload, uint64_t offset, int32_t timestamp) {
    const std::size_t size = payload.size();
    if (summary_.samples == 0) {
        summary_.sample_min = summary_.sample_max = size;
        summary_.first_ms = timestamp;
        summary_.first_offset = offset;
    } else if (clock_step(summary_.last_ms, timestamp) < 0) {
        Finding f = time_back(offset, summary_.last_ms, timestamp);
        report(f.severity, f.block, f.message);
    }
    summary_.sample_min = std::min(summary_.sample_min, size);
    summary_.sample_max = std::max(summary_.sample_max, size);
    summary_.last_ms = timestamp;
    ++summary_.samples;
    if (samples_wanted_) visitor_.on_sample(Sample{timestamp, payload, block_, offset});
}

} // namespace yurnlog
