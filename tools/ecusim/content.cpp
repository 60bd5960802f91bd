// content: identity texts, config and EEPROM pages and realtime samples of
// the simulated ECU (see content.h).
#include "content.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ecusim {

namespace {

// NUL-terminated text padded with NULs to its field. A text that does not fit
// the field with its NUL is sent whole: an over-long reply the logger must cut.
Bytes text_field(const std::string& text, size_t field) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    if (out.size() < field) out.resize(field, 0);
    return out;
}

void put_text(Bytes& out, size_t offset, size_t size, const std::string& text) {
    std::copy_n(text.begin(), std::min(size, text.size()), out.begin() + offset);
}

void add_trailer(Bytes& body, Command command) {
    body.insert(body.end(), trailer_size(command), TRAILER);
}

} // namespace

size_t trailer_size(Command command) {
    switch (command) {
    case Command::Serial:
    case Command::CompTime:
    case Command::Signature:
    case Command::Details:
        return 2;
    case Command::ConfigPage:
        return 3;
    case Command::Eeprom:
    case Command::Realtime:
        return 1;
    case Command::Unknown:
        break;
    }
    return 0;
}

Bytes identity_body(Command command, const Identity& id) {
    Bytes body;
    switch (command) {
    case Command::Serial:
        body = text_field(id.serial, SERIAL_FIELD);
        break;
    case Command::CompTime:
        body = text_field(id.comptime, COMPTIME_FIELD);
        break;
    case Command::Signature:
        body = text_field(id.signature, SIGNATURE_FIELD);
        break;
    case Command::Details:
        body.assign(DETAILS_FIELD, 0);
        put_text(body, 0, DETAILS_TEXT_SIZE, id.details);
        put_text(body, VERSION_OFFSET, VERSION_SIZE, id.version);
        body[OPTIONS_OFFSET] = id.compile_options;
        break;
    default:
        return body;
    }
    add_trailer(body, command);
    return body;
}

size_t default_page_size(uint8_t page) {
    // Sizes vary so that page records pack into log blocks in different ways.
    switch (page) {
    case 1:
        return 128;
    case 10:
        return 64;
    case 8:
        return 160;
    case 14:
        return 32;
    case 0:
        return 250;
    case 2:
        return 96;
    case 4:
        return 200;
    case 15:
        return 48;
    case 3:
        return 250;
    case 12:
        return 80;
    case 13:
        return 16;
    case 17:
        return 112;
    case 6:
        return 240;
    case 7:
        return 24;
    default:
        return 0;
    }
}

Bytes page_data(uint8_t page, uint8_t marker, size_t size) {
    Bytes data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i == 0 ? page : i == 1 ? marker : marker + i);
    return data;
}

Bytes config_page_body(uint8_t page, size_t size) {
    Bytes body = page_data(page, static_cast<uint8_t>(size), size);
    add_trailer(body, Command::ConfigPage);
    return body;
}

Bytes eeprom_page_body(uint8_t page) {
    Bytes body = page_data(page, EEPROM_MARKER, EEPROM_PAGE_SIZE);
    add_trailer(body, Command::Eeprom);
    return body;
}

namespace {

uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Noise in [-amplitude, amplitude] for one channel of one sample.
int noise(uint64_t seed, uint32_t seq, unsigned channel, int amplitude) {
    const uint64_t r = splitmix64(splitmix64(seed) ^ (uint64_t{seq} << 8) ^ channel);
    return static_cast<int>(r % static_cast<uint64_t>(2 * amplitude + 1)) - amplitude;
}

void put_u16(Bytes& out, size_t offset, long value) {
    const auto v = static_cast<uint16_t>(std::clamp(value, 0L, 65535L));
    out[offset] = static_cast<uint8_t>(v >> 8);
    out[offset + 1] = static_cast<uint8_t>(v & 0xFF);
}

} // namespace

Bytes sample_data(uint64_t seed, uint32_t seq, size_t size) {
    // The channels are laid out in a full-size sample and cut to `size`, so a
    // short sample keeps the leading channels and a long one the pattern.
    Bytes s(std::max<size_t>(size, 17));
    const double n = seq;
    constexpr double two_pi = 2 * std::numbers::pi;
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    // rpm: idle 850, a slow sweep to 4850 and back every 1200 samples.
    const double sweep = 0.5 - 0.5 * std::cos(two_pi * n / 1200);
    const long rpm = std::lround(850 + 4000 * sweep) + noise(seed, seq, 0, 15);
    put_u16(s, 4, rpm);
    // coolant temperature in degrees C + 40: warming from 20 towards 90.
    const double coolant = 90 - 70 * std::exp(-n / 3000);
    s[6] = static_cast<uint8_t>(std::lround(coolant) + 40);
    // throttle in percent, following the rpm sweep.
    s[7] = static_cast<uint8_t>(
        std::clamp(std::lround(100 * sweep) + noise(seed, seq, 1, 1), 0L, 100L));
    // manifold pressure in 0.1 kPa: 30 kPa at idle, 100 kPa at full throttle.
    put_u16(s, 8, std::lround(300 + 700 * sweep) + noise(seed, seq, 2, 5));
    // battery voltage in 0.1 V around 13.8 V.
    s[10] = static_cast<uint8_t>(138 + noise(seed, seq, 3, 2));
    s[11] = static_cast<uint8_t>(seq & 0xFF);                                // counter
    put_u16(s, 12, static_cast<long>((seq * 64U) & 0xFFFF));                 // ramp, period 1024
    put_u16(s, 14, 32768 + std::lround(30000 * std::sin(two_pi * n / 256))); // sine, period 256
    s[16] = static_cast<uint8_t>(noise(seed, seq, 4, 127) + 128);            // noise
    for (size_t i = 17; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seq + i);
    s.resize(size);
    return s;
}

Bytes sample_body(uint64_t seed, uint32_t seq, size_t size) {
    Bytes body = sample_data(seed, seq, size);
    add_trailer(body, Command::Realtime);
    return body;
}

} // namespace ecusim
