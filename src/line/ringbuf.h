// ringbuf: the logger's one container and its one checksum.
//
// A fixed-capacity byte ring over storage that its user owns (the send queue
// and the receive frame are static arrays of their modules), with two reads
// from the newest end that the frame receiver needs, and the CRC-16 step that
// checks every frame on the wire and every record in a log file. The CRC and
// the frame constants are header-only so that the companion tools can share
// exactly them and nothing else of the logger.
#pragma once

#include <array>
#include <cstdint>

// Returned by the reads when there is no byte. Callers test either
// `== RINGBUF_EMPTY` or `& 0xFF00`, so no other value above 255 is returned.
inline constexpr int RINGBUF_EMPTY = 0xFF00;

struct ringbuf {
    uint16_t read_idx;  // index of the oldest byte held
    uint16_t write_idx; // index at which the next byte is stored
    uint16_t count;     // bytes held
    uint16_t size;      // capacity; indices run from 0 to size - 1
    uint8_t* data;      // storage of at least size bytes, not owned
};

void ringbuf_init(ringbuf* rb, uint8_t* storage, uint16_t size);
// A full buffer drops the byte silently.
void ringbuf_push(ringbuf* rb, uint8_t byte);
// Oldest byte, or RINGBUF_EMPTY (which also re-aligns read_idx with write_idx).
[[nodiscard]] int ringbuf_shift(ringbuf* rb);
// Newest byte, or RINGBUF_EMPTY.
[[nodiscard]] int ringbuf_shift_lifo(ringbuf* rb);
// Third-newest byte without removing it, or RINGBUF_EMPTY when fewer than 3.
[[nodiscard]] int ringbuf_get_lastlastlast(const ringbuf* rb);

// --- Frame layout on the ECU link (both directions) ---
// body (escaped), CRC-16 of the unescaped body low byte first (escaped), end flag.
// There is no opening flag: a frame is everything after the previous end flag.
inline constexpr uint8_t HDLC_END = 0x7E;     // end flag, never escaped
inline constexpr uint8_t HDLC_ESC = 0x7D;     // escape: next byte is XORed with HDLC_ESC_XOR
inline constexpr uint8_t HDLC_ESC_XOR = 0x20; // 7E -> 7D 5E, 7D -> 7D 5D

// The escaping push of the send path; the pushes that also keep the frame's
// check live with the send queue, in link.
void ringbuf_push_bytestuff(ringbuf* rb, uint8_t byte);

// --- CRC-16/MODBUS ---
// Polynomial 0x8005 reflected (0xA001), register initialised to 0xFFFF, input
// and output reflected, no final XOR; check value for "123456789" is 0x4B37.
// Sent on the wire and stored in the log low byte first. Computed a nibble at
// a time: a 16-entry table costs 32 bytes instead of 512 and is fast enough
// for 1920 bytes a second by several orders of magnitude.
inline constexpr uint16_t CRC16_INIT = 0xFFFF;

inline constexpr std::array<uint16_t, 16> crctable = [] {
    std::array<uint16_t, 16> t{};
    for (unsigned i = 0; i < 16; ++i) {
        unsigned r = i;
        for (int k = 0; k < 4; ++k) r = (r & 1U) ? (r >> 1) ^ 0xA001U : r >> 1;
        t[i] = static_cast<uint16_t>(r);
    }
    return t;
}();
static_assert(crctable[0] == 0x0000 && crctable[1] == 0xCC01 && crctable[2] == 0xD801 &&
              crctable[3] == 0x1400 && crctable[14] == 0x8801 && crctable[15] == 0x4400);

// The step keeps the name every caller and tool knows it by, reserved or not.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
[[nodiscard]] constexpr uint16_t _crc16_update(uint16_t crc, uint8_t byte) {
    unsigned x = crc ^ byte;
    x = crctable[x & 0xFU] ^ (x >> 4);
    x = crctable[x & 0xFU] ^ (x >> 4);
    return static_cast<uint16_t>(x);
}

static_assert([] {
    uint16_t c = CRC16_INIT;
    for (char ch : {'1', '2', '3', '4', '5', '6', '7', '8', '9'})
        c = _crc16_update(c, static_cast<uint8_t>(ch));
    return c;
}() == 0x4B37);
