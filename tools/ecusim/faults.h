// faults: which replies the simulated ECU spoils, and how.
//
// A reply fault names a kind and a selector. Selectors count the requests the
// ECU would answer (good frames of known commands, in frame mode, outside a
// silence), from 1: overall, per command, or per config page.
//   K            the K-th of all          every:N       every N-th of all
//   CMD          every one to CMD         CMD:K         the K-th to CMD
//   CMD:every:N  every N-th to CMD
// CMD is serial, comptime, signature, details, page, pageP (config page P
// only, e.g. page14), eeprom or rt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"

namespace ecusim {

enum class FaultKind { BadCheck, Silent, TrailEsc, TrailEnd, Empty, Oversize, TrailJunk, Double };
inline constexpr size_t FAULT_KIND_COUNT = 8;
// The bytes --trail-junk puts after the end flag: noise that is neither an
// escape nor a flag.
inline constexpr uint8_t TRAIL_JUNK[] = {'J', 'U', 'N', 'K'};
[[nodiscard]] std::string_view fault_name(FaultKind kind);

struct Selector {
    enum class Count { All, Nth, Every };
    std::optional<Command> command; // none: any command
    std::optional<uint8_t> page;    // with ConfigPage: that page only
    Count count = Count::All;
    uint64_t n = 0;
};

// Parses a selector; on failure returns nothing and says why in `error`.
[[nodiscard]] std::optional<Selector> parse_selector(std::string_view text, std::string& error);

// The running numbers of one request: among all, among its command, among
// requests for its config page.
struct Numbering {
    uint64_t overall = 0;
    uint64_t command = 0;
    uint64_t page = 0;
};

[[nodiscard]] bool selector_matches(const Selector& s, const Request& r, const Numbering& n);

struct ReplyFault {
    FaultKind kind;
    Selector selector;
};

// Counts requests and tells which faults apply to each.
class FaultPlan {
  public:
    explicit FaultPlan(std::vector<ReplyFault> faults) : faults_(std::move(faults)) {}

    // Numbers the request and returns the set of fault kinds (bit i = kind i).
    unsigned next(const Request& r);

  private:
    std::vector<ReplyFault> faults_;
    uint64_t overall_ = 0;
    std::array<uint64_t, COMMAND_COUNT> per_command_{};
    std::array<uint64_t, 256> per_page_{};
};

[[nodiscard]] constexpr bool has_fault(unsigned set, FaultKind kind) {
    return (set >> static_cast<unsigned>(kind)) & 1U;
}

// Bytes after the end flag, or a second copy of the frame, leave the reply
// itself whole.
[[nodiscard]] constexpr bool only_trailing_faults(unsigned set) {
    constexpr unsigned trailing = (1U << static_cast<unsigned>(FaultKind::TrailEsc)) |
                                  (1U << static_cast<unsigned>(FaultKind::TrailEnd)) |
                                  (1U << static_cast<unsigned>(FaultKind::TrailJunk)) |
                                  (1U << static_cast<unsigned>(FaultKind::Double));
    return (set & ~trailing) == 0;
}

// The bytes that go on the wire for a reply body with the faults of `set`
// (Silent aside): empty, then oversize (filler before the last `trailer`
// bytes), then a wrong check, then the trailing bytes after the end flag
// (escape, end flag, junk).
[[nodiscard]] Bytes reply_frame(Bytes body, size_t trailer, unsigned set, size_t oversize_by);

} // namespace ecusim
