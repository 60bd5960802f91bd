// triggerframe: the frame receiver of the ECU link.
//
// Turns the byte stream from the ECU into one reply frame at a time: removes
// the escaping, keeps the frame's bytes in a ring, and checks the CRC when the
// end flag arrives. The check runs two bytes behind the newest byte, so that
// at the end flag the two newest bytes are exactly the sender's check and the
// register already covers everything before them.
#pragma once

#include <cstdint>

#include "ringbuf.h"

// Receiver status values in com.rx_status (0x00 means "receiving").
inline constexpr uint8_t RX_OK = 0x55;  // end flag came and the check matched
inline constexpr uint8_t RX_BAD = 0xAA; // end flag came and the check did not match
inline constexpr uint8_t RX_ESC = 0xE0; // escape came; the next byte is unescaped

// 263 body bytes and a 2-byte check: the longest frame the receiver takes
// whole. Longer frames still end and are judged, over what was kept.
inline constexpr uint16_t TRIGGERFRAME_STORE_SIZE = 265;

struct triggerframe_t {
    uint16_t crc; // CRC-16 of the stored bytes except the two newest
    ringbuf ring; // the frame's bytes, oldest first
    uint8_t store[TRIGGERFRAME_STORE_SIZE];
};

extern triggerframe_t triggerframe;

// Ready for the next frame. Leaves crc alone: the first bytes of a frame reset it.
void triggerframe_init();
void triggerframe_process_inc(uint8_t byte);
void ringbuf_push_triggerframe_updatecrc(ringbuf* rb, uint8_t byte);
