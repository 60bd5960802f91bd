// frame: request decoding, reply encoding and the command set of the
// simulated ECU (see frame.h).
#include "frame.h"

#include <algorithm>

#include "line/ringbuf.h"

namespace ecusim {

namespace {
// A byte a step: the simulator and the records fuzzer's stand-in ECU check
// and encode every frame of a run, so a 512-byte table earns its room here,
// where the logger's nibble step would not. Entry i is the step from a
// clear register over byte i.
constexpr std::array<uint16_t, 256> CRC_BYTE_TABLE = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = _crc16_update(0, static_cast<uint8_t>(i));
    return t;
}();

constexpr uint16_t crc16_byte(uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>(CRC_BYTE_TABLE[(crc ^ byte) & 0xFFU] ^ (crc >> 8));
}
static_assert([] {
    for (unsigned crc : {0x0000U, 0xFFFFU, 0x1234U, 0xA001U})
        for (unsigned b = 0; b < 256; ++b)
            if (crc16_byte(static_cast<uint16_t>(crc), static_cast<uint8_t>(b)) !=
                _crc16_update(static_cast<uint16_t>(crc), static_cast<uint8_t>(b)))
                return false;
    return true;
}());
} // namespace

uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = CRC16_INIT;
    for (uint8_t b : bytes) crc = crc16_byte(crc, b);
    return crc;
}

bool Receiver::mode_string_ends_here(uint8_t byte) {
    if (recent_count_ == recent_.size()) {
        std::shift_left(recent_.begin(), recent_.end(), 1);
        --recent_count_;
    }
    recent_[recent_count_++] = byte;
    return recent_count_ == recent_.size() &&
           std::equal(recent_.begin(), recent_.end(), MODE_STRING.begin());
}

void Receiver::clear_frame() {
    frame_.clear();
    escaped_ = false;
    overflow_ = false;
    recent_count_ = 0;
}

RxEvent Receiver::judge_frame() {
    if (overflow_ || frame_.size() < 2) return RxEvent::Bad;
    const size_t n = frame_.size() - 2;
    const auto check = static_cast<uint16_t>(frame_[n] | (frame_[n + 1] << 8));
    if (crc16(std::span(frame_).first(n)) != check) return RxEvent::Bad;
    body_.assign(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(n));
    return RxEvent::Good;
}

RxEvent Receiver::feed(uint8_t byte) {
    const bool mode_string = mode_string_ends_here(byte);
    if (!frame_mode_) {
        if (!mode_string) return RxEvent::None;
        frame_mode_ = true;
        clear_frame();
        return RxEvent::ModeString;
    }
    if (byte == HDLC_END) {
        // An escape straight before the end flag is forgotten: the flag wins.
        const RxEvent event = mode_string ? RxEvent::ModeString : judge_frame();
        frame_.clear();
        escaped_ = false;
        overflow_ = false;
        return event;
    }
    if (byte == HDLC_ESC) {
        escaped_ = true;
        return RxEvent::None;
    }
    if (escaped_) {
        byte ^= HDLC_ESC_XOR;
        escaped_ = false;
    }
    if (frame_.size() < FRAME_CAPACITY) {
        frame_.push_back(byte);
    } else {
        overflow_ = true;
    }
    return RxEvent::None;
}

namespace {
uint8_t* put_escaped(uint8_t* at, uint8_t byte) {
    if (byte == HDLC_END || byte == HDLC_ESC) {
        *at++ = HDLC_ESC;
        *at++ = static_cast<uint8_t>(byte ^ HDLC_ESC_XOR);
    } else {
        *at++ = byte;
    }
    return at;
}
} // namespace

void append_frame(Bytes& out, std::span<const uint8_t> body, uint16_t check_xor) {
    // Room for the worst case (every byte escaped, the check's two too, the
    // flag), then written through a pointer and cut to what was written: one
    // pass for the check and the escapes, no capacity test a byte.
    const size_t start = out.size();
    out.resize(start + 2 * body.size() + 5);
    uint8_t* at = out.data() + start;
    uint16_t crc = CRC16_INIT;
    for (uint8_t b : body) {
        crc = crc16_byte(crc, b);
        at = put_escaped(at, b);
    }
    const uint16_t check = crc ^ check_xor;
    at = put_escaped(at, static_cast<uint8_t>(check & 0xFF));
    at = put_escaped(at, static_cast<uint8_t>(check >> 8));
    *at++ = HDLC_END;
    out.resize(static_cast<size_t>(at - out.data()));
}

Bytes encode_frame(std::span<const uint8_t> body, uint16_t check_xor) {
    Bytes out; // append_frame makes the room it needs in one step
    append_frame(out, body, check_xor);
    return out;
}

bool is_config_page(unsigned page) {
    return std::find(CONFIG_PAGES.begin(), CONFIG_PAGES.end(), page) != CONFIG_PAGES.end();
}

Request classify(std::span<const uint8_t> body) {
    if (body.size() == 1 && body[0] == TF_CMD_REALTIME) return {Command::Realtime, 0};
    if (body.size() == 2 && body[1] == TF_CMD_IDENTITY) {
        switch (body[0]) {
        case TF_ID_SERIAL:
            return {Command::Serial, 0};
        case TF_ID_COMPTIME:
            return {Command::CompTime, 0};
        case TF_ID_SIGNATURE:
            return {Command::Signature, 0};
        case TF_ID_DETAILS:
            return {Command::Details, 0};
        default:
            return {};
        }
    }
    if (body.size() == 2 && body[1] == TF_CMD_EEPROM_PAGE) return {Command::Eeprom, body[0]};
    if (body.size() == 3 && body[0] == TF_CMD_CONFIG_PREFIX && body[2] == TF_CMD_CONFIG_PAGE &&
        is_config_page(body[1]))
        return {Command::ConfigPage, body[1]};
    return {};
}

namespace {
constexpr std::array<std::string_view, COMMAND_COUNT> COMMAND_NAMES = {
    "serial", "comptime", "signature", "details", "page", "eeprom", "rt", "unknown"};
}

std::string_view command_name(Command command) {
    return COMMAND_NAMES[static_cast<size_t>(command)];
}

bool command_from_name(std::string_view name, Command& command) {
    for (size_t i = 0; i + 1 < COMMAND_NAMES.size(); ++i) {
        if (COMMAND_NAMES[i] == name) {
            command = static_cast<Command>(i);
            return true;
        }
    }
    return false;
}

} // namespace ecusim
