// Frame encoding for the tests: an independent bit-by-bit CRC-16/MODBUS and
// the escaping of the ECU link, so that the logger's nibble-table CRC and its
// framing are checked against a second implementation rather than against
// themselves.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pt {

using Bytes = std::vector<uint8_t>;

// CRC-16/MODBUS computed one bit at a time from its definition: polynomial
// 0x8005 taken least significant bit first (0xA001), register started at
// 0xFFFF, no final XOR. The one reference that every test holds the
// logger's, ecusim's and the inspector's checks to.
uint16_t crc16_modbus(std::span<const uint8_t> data, uint16_t crc = 0xFFFF);

// 7D and 7E become 7D (byte ^ 0x20); everything else passes unchanged.
Bytes escape(const Bytes& data);

// Escaped body, escaped check (low byte first), end flag. A non-zero
// check_xor spoils the check on purpose.
Bytes encode_frame(const Bytes& body, uint16_t check_xor = 0);

Bytes cat(std::initializer_list<Bytes> parts);
Bytes bytes_of(const std::string& s);
std::string hex(const Bytes& b);

// A frame as it came off the wire: raw bytes up to and including the end
// flag, the unescaped body, and whether its check matched.
struct Frame {
    Bytes raw;
    Bytes body;
    bool check_ok = false;
};

// Splits a byte stream into frames at every end flag.
class FrameSplitter {
  public:
    std::optional<Frame> feed(uint8_t byte);

  private:
    Bytes raw_;
};

} // namespace pt
