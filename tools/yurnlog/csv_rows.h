// csv_rows: the rows of yurnlog csv, formatted straight into a checked,
// buffered output: the table of csv and the lines of follow are the same
// text.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <unistd.h>

#include "channels.h"
#include "csv_cells.h"
#include "output_file.h"
#include "recording.h"
#include "yurnlog_reader.h"

namespace yurnlog::cli {

// Buffered writer for the table: a day's log gives millions of rows, over a
// gigabyte of text, so a row is formatted straight into the buffer, a
// byte cell is one copy of a ready-made text, and a number is one
// std::to_chars.
// What a write that fails does: the commands end the program, a server
// (one of whose clients went away) is told by WriteFailed.
enum class OnFailure : uint8_t { exit, raise };
struct WriteFailed {
    int error;
};

class Output {
  public:
    // A write that fails ends the program, after `file` (none for standard
    // output) is removed, or throws WriteFailed.
    Output(int fd, output::AsideFile* file, OnFailure on_failure = OnFailure::exit)
        : fd_(fd), file_(file), on_failure_(on_failure) {}
    // Room for n more bytes (at most the buffer's size) at the returned
    // place; commit() then says where the bytes written there end.
    [[nodiscard]] char* room(std::size_t n) {
        if (buf_.size() - used_ < n) flush();
        return buf_.data() + used_;
    }
    void commit(const char* end) { used_ = static_cast<std::size_t>(end - buf_.data()); }
    void put(char c) {
        char* p = room(1);
        *p = c;
        commit(p + 1);
    }
    void put(std::string_view s) {
        while (!s.empty()) {
            const std::size_t n = std::min(s.size(), buf_.size());
            char* p = room(n);
            std::memcpy(p, s.data(), n);
            commit(p + n);
            s.remove_prefix(n);
        }
    }
    void number(uint32_t v) {
        char* p = room(10);
        commit(std::to_chars(p, p + 10, v).ptr);
    }
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(n < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }
    [[noreturn]] void fail(int error) {
        if (on_failure_ == OnFailure::raise) throw WriteFailed{error};
        if (file_) file_->fail("csv", error);
        output::standard_output_failed(error);
    }

  private:
    int fd_;
    output::AsideFile* file_;
    OnFailure on_failure_;
    std::array<char, 1 << 16> buf_{};
    std::size_t used_ = 0;
};

// A byte's cell, the comma first: ",0" to ",255", four bytes copied whole
// and `length` of them kept.
struct ByteCell {
    std::array<char, 4> text{};
    uint8_t length = 0;
};
inline constexpr std::array<ByteCell, 256> byte_cells = [] {
    std::array<ByteCell, 256> cells{};
    for (unsigned v = 0; v < 256; ++v) {
        ByteCell& c = cells[v];
        c.text[c.length++] = ',';
        if (v >= 100) c.text[c.length++] = static_cast<char>('0' + v / 100);
        if (v >= 10) c.text[c.length++] = static_cast<char>('0' + v / 10 % 10);
        c.text[c.length++] = static_cast<char>('0' + v % 10);
    }
    return cells;
}();

using csv_cells::INT32_CHARS;

inline void put_byte_heading(Output& out, std::size_t width) {
    out.put("timestamp_ms");
    for (std::size_t i = 0; i < width; ++i) {
        out.put(",b");
        out.number(static_cast<uint32_t>(i));
    }
    out.put('\n');
}

// A row of bytes: timestamp_ms, then `width` cells, the sample's bytes
// and empty cells past its end.
inline void put_byte_row(Output& out, const Sample& s, std::size_t width) {
    char* p = out.room(INT32_CHARS + width * sizeof(ByteCell::text) + 1);
    p = std::to_chars(p, p + INT32_CHARS, s.timestamp_ms).ptr;
    const std::size_t n = std::min(width, s.bytes.size());
    for (std::size_t i = 0; i < n; ++i) {
        const ByteCell& c = byte_cells[s.bytes[i]];
        std::memcpy(p, c.text.data(), c.text.size());
        p += c.length;
    }
    p = std::fill_n(p, width - n, ',');
    *p++ = '\n';
    out.commit(p);
}

// Rows of channels: "time (s)", then the UTC time when asked for (empty
// where the recording has no true start), then the channels.
class ChannelRows {
  public:
    ChannelRows(Output& out, const Definition& def, bool utc) : out_(out), def_(def), utc_(utc) {}
    void set_start(std::optional<std::time_t> start) { start_ = start; }
    void heading() {
        out_.put("time (s)");
        if (utc_) out_.put(",utc");
        for (const Channel& c : def_.channels) {
            out_.put(',');
            const std::string heading = c.heading();
            if (csv_cells::needs_formula_guard(heading)) out_.put('\'');
            out_.put(heading);
        }
        out_.put('\n');
    }
    // A sample of the definition's size.
    void row(const Sample& s) {
        const int64_t time_ms = timeline_.next(s.timestamp_ms);
        out_.commit(csv_cells::seconds_of_ms(out_.room(csv_cells::SECONDS_CHARS), time_ms));
        if (utc_) out_.put(',');
        if (utc_ && start_) out_.put(utc_text(*start_, time_ms));
        for (const Channel& c : def_.channels) {
            char* p = out_.room(1 + csv_cells::VALUE_CHARS);
            *p++ = ',';
            const double v = c.decode(s.bytes);
            if (std::isfinite(v)) p = csv_cells::fixed(p, v, c.digits);
            out_.commit(p);
        }
        out_.put('\n');
    }

  private:
    Output& out_;
    const Definition& def_;
    bool utc_;
    std::optional<std::time_t> start_; // none where the header holds no true time
    Timeline timeline_;
};

} // namespace yurnlog::cli
