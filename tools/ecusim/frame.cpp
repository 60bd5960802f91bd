// frame: request decoding, reply encoding and the command set of the
// simulated ECU (see frame.h).
#include "frame.h"

#include <algorithm>

#include "ringbuf.h"

namespace ecusim {

uint16_t crc16(std::span<const uint8_t> bytes) {
    uint16_t crc = CRC16_INIT;
    for (uint8_t b : bytes) crc = _crc16_update(crc, b);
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
void push_escaped(Bytes& out, uint8_t byte) {
    if (byte == HDLC_END || byte == HDLC_ESC) {
        out.push_back(HDLC_ESC);
        out.push_back(static_cast<uint8_t>(byte ^ HDLC_ESC_XOR));
    } else {
        out.push_back(byte);
    }
}
} // namespace

void append_frame(Bytes& out, std::span<const uint8_t> body, uint16_t check_xor) {
    for (uint8_t b : body) push_escaped(out, b);
    const uint16_t check = crc16(body) ^ check_xor;
    push_escaped(out, static_cast<uint8_t>(check & 0xFF));
    push_escaped(out, static_cast<uint8_t>(check >> 8));
    out.push_back(HDLC_END);
}

Bytes encode_frame(std::span<const uint8_t> body, uint16_t check_xor) {
    Bytes out;
    out.reserve(body.size() + body.size() / 8 + 5);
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
