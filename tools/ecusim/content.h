// content: what the simulated ECU answers, byte for byte.
//
// Every reply body is shaped for the logger's receiver, which never passes on
// a body's last byte and whose callers drop a fixed number more: identity
// replies carry two trailer bytes after their field, config pages three after
// their data, the EEPROM page and realtime samples one. The contents are pure
// functions of their inputs (page number, sample number, seed), so the same
// command line always gives the same bytes and a test can predict them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "frame.h"

namespace ecusim {

// Fills the bytes after the data that the logger is known to drop.
inline constexpr uint8_t TRAILER = 0x5A;
// Oversized replies are padded with this, before their trailer: printable and
// not NUL, so that an identity text that overruns its field stays visible.
inline constexpr uint8_t FILLER = 'X';

inline constexpr size_t SERIAL_FIELD = 13;
inline constexpr size_t COMPTIME_FIELD = 17;
inline constexpr size_t SIGNATURE_FIELD = 27;
inline constexpr size_t DETAILS_FIELD = 26;
inline constexpr size_t DETAILS_TEXT_SIZE = 18; // bytes 0..17
inline constexpr size_t VERSION_OFFSET = 18;    // bytes 18..24
inline constexpr size_t VERSION_SIZE = 7;
inline constexpr size_t OPTIONS_OFFSET = 25; // the compile-options byte

inline constexpr size_t EEPROM_PAGE_SIZE = 64;
inline constexpr uint8_t EEPROM_MARKER = 0xEE;
inline constexpr size_t DEFAULT_RT_SIZE = 75;
inline constexpr size_t MAX_BODY_DATA = 1024; // limit for --rt-size and --page-size

struct Identity {
    std::string serial = "ECUSIM-0001";
    std::string comptime = "2024-05-01 12:00";
    std::string signature = "ecusim simulated ECU v1";
    std::string details = "ecusim details";
    std::string version = "1.0.0";
    uint8_t compile_options = 0x3F;
    size_t details_size = 26; // bytes of the details block sent: cut, or filled on
};

// Reply body for an identity command (Serial, CompTime, Signature, Details).
[[nodiscard]] Bytes identity_body(Command command, const Identity& id);

// Bytes after the data that the logger drops, per command.
[[nodiscard]] size_t trailer_size(Command command);

[[nodiscard]] size_t default_page_size(uint8_t page);
// Page data: byte 0 the page number, byte 1 a marker (the page size for config
// pages, 0xEE for EEPROM pages), byte i >= 2 is (marker + i) mod 256.
[[nodiscard]] Bytes page_data(uint8_t page, uint8_t marker, size_t size);
[[nodiscard]] Bytes config_page_body(uint8_t page, size_t size);
[[nodiscard]] Bytes eeprom_page_body(uint8_t page);

// One realtime sample of `size` bytes (layout in the README and --help).
[[nodiscard]] Bytes sample_data(uint64_t seed, uint32_t seq, size_t size);
[[nodiscard]] Bytes sample_body(uint64_t seed, uint32_t seq, size_t size);

} // namespace ecusim
