// Frame encoding and decoding for the tests, written from the frame layout
// alone: the bitwise CRC shares no code with the logger's nibble table.
#include "frames.h"

#include <cstdio>

namespace pt {

uint16_t crc16_modbus(std::span<const uint8_t> data, uint16_t crc) {
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1U) ? (crc >> 1) ^ 0xA001U : crc >> 1;
    }
    return crc;
}

Bytes escape(const Bytes& data) {
    Bytes out;
    for (uint8_t b : data) {
        if (b == 0x7D || b == 0x7E) {
            out.push_back(0x7D);
            out.push_back(static_cast<uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    return out;
}

Bytes encode_frame(const Bytes& body, uint16_t check_xor) {
    const uint16_t c = crc16_modbus(body) ^ check_xor;
    return cat({escape(body),
                escape({static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)}),
                {0x7E}});
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02X ", x);
        s += buf;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::optional<Frame> FrameSplitter::feed(uint8_t byte) {
    raw_.push_back(byte);
    if (byte != 0x7E) return std::nullopt;
    Frame f;
    f.raw.swap(raw_);
    Bytes plain;
    for (size_t i = 0; i + 1 < f.raw.size(); ++i) {
        if (f.raw[i] == 0x7D && i + 2 < f.raw.size()) {
            plain.push_back(static_cast<uint8_t>(f.raw[++i] ^ 0x20));
        } else {
            plain.push_back(f.raw[i]);
        }
    }
    if (plain.size() >= 2) {
        const uint16_t got =
            static_cast<uint16_t>(plain[plain.size() - 2] | (plain[plain.size() - 1] << 8));
        plain.resize(plain.size() - 2);
        f.check_ok = crc16_modbus(plain) == got;
    }
    f.body = std::move(plain);
    return f;
}

} // namespace pt
