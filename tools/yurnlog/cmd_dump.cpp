// yurnlog dump: the header and every record of one file, as they stand.
#include <cinttypes>
#include <cstdio>

#include "cli.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view dump_help =
    R"(Usage: yurnlog dump [--brief] FILE
Show the header fields of FILE, then one line per record: block, offset in
the file, kind, length byte, check status and the bytes after the length
byte in hex. Defects are shown where they are met. Header texts are shown as
written when they are UTF-8; control characters and bytes that are not
UTF-8 are shown escaped (\x1b, \u009b), a backslash doubled.

      --brief  leave out the bytes
  -h, --help   show this help

Exit status: 0 when the file is sound, 1 when a defect was found,
2 for a usage error or a file that cannot be read.
)";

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
                        value ? terminal_text(*value).c_str() : "(missing)");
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

} // namespace

const Command dump_command{"dump", dump_help, dump};

} // namespace yurnlog::cli
