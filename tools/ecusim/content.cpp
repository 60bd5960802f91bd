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
    std::copy_n(text.begin(), std::min(size, text.size()),
                out.begin() + static_cast<std::ptrdiff_t>(offset));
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
        body.resize(id.details_size, FILLER);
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

uint8_t u8(long value) {
    return static_cast<uint8_t>(std::clamp(value, 0L, 255L));
}

// The drive: a piece of the road after the start, then a loop of driving
// that repeats for as long as the ECU runs. Each leg eases the engine speed
// from where the last leg left it to its own end; the throttle moves to its
// position quickly, as a foot does. Gear 0 is the clutch down (shifting, or
// standing). An engine speed of 0 stands for idle, which depends on the
// coolant temperature.
struct Leg {
    double seconds;
    unsigned gear;
    double rpm;
    double throttle;
};

constexpr Leg drive_loop[] = {
    // A brisk run through the gears with the engine still cold.
    {0.6, 1, 1400, 30},
    {4.0, 1, 4800, 90},
    {2.0, 0, 2900, 0},
    {0.4, 2, 2950, 80},
    {4.5, 2, 4700, 85},
    {1.8, 0, 3200, 0},
    {0.4, 3, 3250, 60},
    {6.0, 3, 4200, 60},
    {1.2, 0, 3300, 0},
    {0.4, 4, 3300, 35},
    {8.0, 4, 3400, 30},
    {1.0, 0, 2800, 0},
    {0.4, 5, 2800, 25},
    {12.0, 5, 2850, 25}, // cruising
    {10.0, 5, 1400, 0},  // lifting off: the overrun cuts the fuel
    {1.0, 0, 0, 0},
    {8.0, 0, 0, 0}, // standing at the lights
    // A gentle run through town.
    {0.8, 1, 1200, 20},
    {3.0, 1, 2500, 35},
    {1.2, 0, 1700, 0},
    {0.4, 2, 1700, 30},
    {4.0, 2, 2600, 35},
    {1.2, 0, 1900, 0},
    {0.4, 3, 1900, 25},
    {6.0, 3, 2400, 25},
    {8.0, 3, 2400, 15},
    {6.0, 3, 1300, 0},
    {1.0, 0, 0, 0},
    {10.0, 0, 0, 0},
};

// The engine was started just before the first sample; it runs up from the
// start and settles to idle before the loop begins.
constexpr double START_SECONDS = 5;
constexpr double START_RPM = 1250;
constexpr double SAMPLES_PER_SECOND = 23; // what the wire carries at 19200 baud

double loop_seconds() {
    double total = 0;
    for (const Leg& leg : drive_loop) total += leg.seconds;
    return total;
}

// Degrees C: from 20 towards the thermostat's 90, then swinging about it.
double coolant_at(double t) {
    const double warm = 1 - std::exp(-t / 240);
    return 20 + 70 * warm + 1.5 * warm * warm * warm * std::sin(2 * std::numbers::pi * t / 300);
}

double idle_rpm(double t) {
    const double cold = std::clamp((70 - coolant_at(t)) / 50, 0.0, 1.0);
    return 820 + 60 * cold;
}

struct EngineState {
    double rpm;
    double throttle;
    unsigned gear;
};

EngineState engine_at(double t) {
    if (t < START_SECONDS) {
        const double f = std::min(t / 3, 1.0);
        return {START_RPM + (idle_rpm(t) - START_RPM) * f, 0, 0};
    }
    static const double period = loop_seconds();
    const double in_loop = std::fmod(t - START_SECONDS, period);
    const double loop_start = t - in_loop;
    double begin = 0;
    double rpm_from = idle_rpm(loop_start);
    double throttle_from = drive_loop[std::size(drive_loop) - 1].throttle;
    for (const Leg& leg : drive_loop) {
        const double end = begin + leg.seconds;
        const double rpm_to = leg.rpm > 0 ? leg.rpm : idle_rpm(loop_start + end);
        if (in_loop < end) {
            const double f = (in_loop - begin) / leg.seconds;
            const double foot = std::exp(-(in_loop - begin) / 0.3);
            return {rpm_from + (rpm_to - rpm_from) * f,
                    leg.throttle + (throttle_from - leg.throttle) * foot, leg.gear};
        }
        begin = end;
        rpm_from = rpm_to;
        throttle_from = leg.throttle;
    }
    return {rpm_from, throttle_from, 0};
}

} // namespace

Bytes sample_data(uint64_t seed, uint32_t seq, size_t size) {
    // The channels are laid out in a full-size sample and cut to `size`, so a
    // short sample keeps the leading channels and a long one the pattern.
    Bytes s(std::max<size_t>(size, 17));
    const double t = seq / SAMPLES_PER_SECOND;
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    const EngineState e = engine_at(t);
    const EngineState before = engine_at(std::max(0.0, t - 0.1));
    const double coolant = coolant_at(t);
    const double load = std::clamp(e.throttle / 100, 0.0, 1.0);
    const bool accelerating = e.throttle - before.throttle > 4; // over 40 % a second
    const bool overrun = e.gear > 0 && std::lround(e.throttle) == 0 && e.rpm > 1500;
    const bool warming = std::lround(coolant) < 70; // as the coolant channel reads

    put_u16(s, 4, std::lround(e.rpm) + noise(seed, seq, 0, 5));
    s[6] = u8(std::lround(coolant) + 40);
    s[7] = u8(std::lround(e.throttle) + (e.throttle > 2 ? noise(seed, seq, 1, 1) : 0));
    // Manifold pressure, 0.1 kPa: a third of an atmosphere at idle, all of
    // it at full throttle, less than idle when the overrun shuts the throttle.
    const double closed_pull =
        e.throttle < 3 ? 120 * std::clamp((e.rpm - 900) / 3000, 0.0, 1.0) : 0;
    put_u16(s, 8,
            std::lround(330 + 650 * (1 - std::pow(1 - load, 2.2)) - closed_pull) +
                noise(seed, seq, 2, 4));
    // Battery, 0.1 V: the alternator lifts it from the start's 12.2 V, and it
    // settles as the battery charges; idle loads it a little.
    const double charging = 13.9 + 0.5 * std::exp(-t / 600);
    const double volts =
        12.2 + (charging - 12.2) * (1 - std::exp(-t / 1.5)) - (e.gear == 0 ? 0.2 : 0);
    s[10] = u8(std::lround(volts * 10) + noise(seed, seq, 3, 1));
    s[11] = static_cast<uint8_t>(seq & 0xFF);                // counter
    put_u16(s, 12, static_cast<long>((seq * 64U) & 0xFFFF)); // ramp, period 1024
    // Mixture, 0.1 AFR: the oxygen sensor swinging about 14.7 when warm, rich
    // when cold, at full load and on a quick opening of the throttle, lean past
    // what the sensor shows when the fuel is cut.
    double afr = 14.7 + 0.3 * std::sin(2 * std::numbers::pi * t / 1.3);
    if (warming) afr -= 1.5 * std::clamp((70 - coolant) / 50, 0.0, 1.0);
    if (load > 0.7) afr = 12.6;
    if (accelerating) afr -= 1.2;
    if (overrun) afr = 22;
    s[14] = u8(std::lround(afr * 10) + noise(seed, seq, 4, 1));
    // Ignition advance, degrees, signed: more with speed, less with load.
    const double advance =
        e.rpm < 1000 ? 10 : 10 + 22 * std::clamp((e.rpm - 1000) / 2500, 0.0, 1.0) - 12 * load;
    s[15] = static_cast<uint8_t>(static_cast<int8_t>(std::lround(advance)));
    // Status: bit 0 running, 1 warm-up enrichment, 2 acceleration enrichment,
    // 3 overrun fuel cut, bits 4 to 6 the gear (0 when the clutch is down).
    s[16] = static_cast<uint8_t>(1U | (warming ? 2U : 0U) | (accelerating ? 4U : 0U) |
                                 (overrun ? 8U : 0U) | (e.gear << 4));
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
