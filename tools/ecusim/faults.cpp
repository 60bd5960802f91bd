// faults: selector parsing and matching, and the per-request fault plan
// (see faults.h).
#include "faults.h"

#include <algorithm>
#include <charconv>

#include "content.h"
#include "line/ringbuf.h"

namespace ecusim {

std::string_view fault_name(FaultKind kind) {
    static constexpr std::array<std::string_view, FAULT_KIND_COUNT> names = {
        "bad_check", "silent",   "trail_esc",  "trail_end",
        "empty",     "oversize", "trail_junk", "double"};
    return names[static_cast<size_t>(kind)];
}

namespace {

bool parse_count(std::string_view text, uint64_t& n) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, n);
    return ec == std::errc() && ptr == end && n >= 1;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const size_t pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) return parts;
        start = pos + 1;
    }
}

bool parse_command(std::string_view name, Selector& s) {
    Command c{};
    if (command_from_name(name, c)) {
        s.command = c;
        return true;
    }
    uint64_t page = 0;
    if (name.starts_with("page") && name.size() > 4) {
        const auto digits = name.substr(4);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), page);
        if (ec == std::errc() && ptr == digits.data() + digits.size() && is_config_page(page)) {
            s.command = Command::ConfigPage;
            s.page = static_cast<uint8_t>(page);
            return true;
        }
    }
    return false;
}

} // namespace

// g++ 12 at -O3 reports a false -Wrestrict overlap inside std::string's own copy
// when a short literal is assigned and appended to (a known bug of that
// release); nothing here overlaps, so the warning is silenced for this function.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::optional<Selector> parse_selector(std::string_view text, std::string& error) {
    Selector s;
    auto parts = split(text, ':');
    size_t i = 0;
    uint64_t n = 0;
    if (!parse_count(parts[0], n) && parts[0] != "every") {
        if (!parse_command(parts[0], s)) {
            error.assign("'").append(parts[0]).append(
                "' is not a count or a command (serial, comptime, signature, details, page, "
                "pageP with P a config page, eeprom, rt)");
            return std::nullopt;
        }
        ++i;
    }
    const size_t rest = parts.size() - i;
    if (rest == 0) return s;
    if (rest == 1 && parse_count(parts[i], n)) {
        s.count = Selector::Count::Nth;
    } else if (rest == 2 && parts[i] == "every" && parse_count(parts[i + 1], n)) {
        s.count = Selector::Count::Every;
    } else {
        error.assign("'").append(text).append(
            "' is not a selector (K, every:N, CMD, CMD:K, CMD:every:N)");
        return std::nullopt;
    }
    s.n = n;
    return s;
}
#pragma GCC diagnostic pop

bool selector_matches(const Selector& s, const Request& r, const Numbering& n) {
    if (s.command && *s.command != r.command) return false;
    if (s.page && *s.page != r.page) return false;
    const uint64_t k = s.page ? n.page : s.command ? n.command : n.overall;
    switch (s.count) {
    case Selector::Count::All:
        return true;
    case Selector::Count::Nth:
        return k == s.n;
    case Selector::Count::Every:
        return k % s.n == 0;
    }
    return false;
}

unsigned FaultPlan::next(const Request& r) {
    Numbering n;
    n.overall = ++overall_;
    n.command = ++per_command_[static_cast<size_t>(r.command)];
    if (r.command == Command::ConfigPage) n.page = ++per_page_[r.page];
    unsigned set = 0;
    for (const auto& f : faults_)
        if (selector_matches(f.selector, r, n)) set |= 1U << static_cast<unsigned>(f.kind);
    return set;
}

Bytes reply_frame(Bytes body, size_t trailer, unsigned set, size_t oversize_by) {
    if (has_fault(set, FaultKind::Empty)) body.clear();
    if (has_fault(set, FaultKind::Oversize)) {
        const size_t at = body.size() - std::min(trailer, body.size());
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), oversize_by, FILLER);
    }
    Bytes wire = encode_frame(body, has_fault(set, FaultKind::BadCheck) ? 0xFFFF : 0);
    if (has_fault(set, FaultKind::TrailEsc)) wire.push_back(HDLC_ESC);
    if (has_fault(set, FaultKind::TrailEnd)) wire.push_back(HDLC_END);
    if (has_fault(set, FaultKind::TrailJunk))
        wire.insert(wire.end(), std::begin(TRAIL_JUNK), std::end(TRAIL_JUNK));
    return wire;
}

} // namespace ecusim
