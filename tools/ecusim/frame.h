// frame: the ECU link as the simulated ECU sees it.
//
// Requests are decoded the way the logger's own receiver decodes replies:
// there is no opening flag, so a frame is everything since the previous end
// flag; escapes are removed, the last two bytes are the CRC-16 of the rest
// (low byte first) and the end flag closes it. Replies are built with the
// same layout. The receiver-mode string is recognised in the raw byte stream,
// both in text mode (where it switches the port to frames) and in frame mode
// (where the logger still sends it while it thinks the ECU is away).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "line/tf_commands.h"

namespace ecusim {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view MODE_STRING = TF_RECEIVER_MODE_STRING;

// The logger's receive frame holds 265 bytes after unescaping; a request
// longer than that cannot be one the logger meant to send.
inline constexpr size_t FRAME_CAPACITY = 265;

[[nodiscard]] uint16_t crc16(std::span<const uint8_t> bytes);

// What feeding one byte completed.
enum class RxEvent { None, ModeString, Good, Bad };

// The receiving side of the serial port: text mode until the receiver-mode
// string arrives (or from the start with frame_mode), frames after that.
class Receiver {
  public:
    explicit Receiver(bool frame_mode) : frame_mode_(frame_mode) {}

    RxEvent feed(uint8_t byte);
    // After RxEvent::Good: the request body, without its check.
    [[nodiscard]] std::span<const uint8_t> body() const { return body_; }
    [[nodiscard]] bool frame_mode() const { return frame_mode_; }
    // Forgets any partial frame (a new line after a hang-up); keeps the mode.
    void clear_frame();

  private:
    bool mode_string_ends_here(uint8_t byte);
    RxEvent judge_frame();

    bool frame_mode_;
    Bytes frame_;
    Bytes body_;
    bool escaped_ = false;
    bool overflow_ = false;
    std::array<uint8_t, MODE_STRING.size()> recent_{};
    size_t recent_count_ = 0;
};

// A complete frame: the body and the check escaped, then the end flag.
// check_xor corrupts the check on purpose (0 for a good frame).
[[nodiscard]] Bytes encode_frame(std::span<const uint8_t> body, uint16_t check_xor = 0);
// The same frame added to the end of `out`, for a sender that keeps one
// buffer for all it sends.
void append_frame(Bytes& out, std::span<const uint8_t> body, uint16_t check_xor = 0);

enum class Command { Serial, CompTime, Signature, Details, ConfigPage, Eeprom, Realtime, Unknown };
inline constexpr size_t COMMAND_COUNT = 8;

struct Request {
    Command command = Command::Unknown;
    uint8_t page = 0; // for ConfigPage and Eeprom
};

// The fourteen config pages the ECU has, in the order the logger reads them:
// the config rows of the logger's page table.
inline constexpr std::array<uint8_t, TF_SIPR_CONFIG_ROWS> CONFIG_PAGES = [] {
    std::array<uint8_t, TF_SIPR_CONFIG_ROWS> pages{};
    for (size_t i = 0; i < pages.size(); ++i) pages[i] = TF_SIPR_cmd[i].page;
    return pages;
}();
[[nodiscard]] bool is_config_page(unsigned page);

[[nodiscard]] Request classify(std::span<const uint8_t> body);
// Names used in selectors, traces and the stats: serial, comptime, ...
[[nodiscard]] std::string_view command_name(Command command);
[[nodiscard]] bool command_from_name(std::string_view name, Command& command);

} // namespace ecusim
