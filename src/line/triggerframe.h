// triggerframe: the frame receiver of the ECU link.
//
// Turns the byte stream from the ECU into one reply frame at a time: removes
// the escaping, keeps the frame's bytes in a ring, and checks the CRC when the
// end flag arrives. The check runs two bytes behind the newest byte, so that
// at the end flag the two newest bytes are exactly the sender's check and the
// register already covers everything before them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "line/ringbuf.h"

// The link state record. The receiver is its lowest user (it writes
// rx_status); the send path in link keeps tx_crc.
struct com_t {
    uint8_t rx_status; // receiver status, below
    uint16_t tx_crc;   // running CRC of the body being queued; 0xFFFF between frames
};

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

// The room kept for the echo of a request (TRIGGERFRAME_ECHO_MAX), and the
// input pump's chunk (RECV_CHUNK_SIZE).
inline constexpr size_t TRIGGERFRAME_ECHO_MAX = 16;
inline constexpr size_t RECV_CHUNK_SIZE = 32;

// The frame being received as it came on the wire, escapes and end flag
// included: room for the longest frame the receiver takes whole, every byte
// escaped, so that a copy of it can be told byte for byte.
inline constexpr size_t TRIGGERFRAME_WIRE_MAX = 2 * TRIGGERFRAME_STORE_SIZE + 1;

// What came after the end of the frame now held (triggerframe_trailing).
struct triggerframe_trailing_t {
    size_t bytes;    // every byte after the end flag
    size_t frames;   // end flags among them that close at least one byte
    size_t copies;   // those frames that are the held frame again, byte for byte
    bool open;       // bytes after the last of those flags: a frame may be under way
    size_t copy_pos; // how far the frame under way has matched the held one
};

// All of the module's state, reset in one (triggerframe_state_reset).
struct triggerframe_state_t {
    com_t com;
    triggerframe_t triggerframe;
    // One read's bytes.
    uint8_t recv_data[RECV_CHUNK_SIZE];
    triggerframe_trailing_t rx_trailing;
    // The bytes after the end of the frame now held, as far as the reads
    // that brought them go (never fed; kept so that the next frame can start
    // with them if the one held is dropped).
    uint8_t rx_after[RECV_CHUNK_SIZE];
    size_t rx_after_len;
    // The echo to expect, and how far the frame being received has matched
    // it byte for byte on the wire (past the echo's length once it differs).
    uint8_t rx_echo[TRIGGERFRAME_ECHO_MAX];
    size_t rx_echo_len;
    size_t rx_echo_pos;
    // The frame now held (or under way) as it came on the wire.
    uint8_t rx_wire[TRIGGERFRAME_WIRE_MAX];
    size_t rx_wire_len;
    bool rx_wire_whole = true; // it all fitted: a copy of it can be told
};
extern triggerframe_state_t triggerframe_state;
inline auto& com = triggerframe_state.com;
inline auto& triggerframe = triggerframe_state.triggerframe;

// Ready for the next frame. Leaves crc alone: the first bytes of a frame reset it.
void triggerframe_init();
// The link reset's part of the receiver and of com: the next request's
// check starts afresh, the receiver is ready, and no echo is expected.
void triggerframe_link_reset();
// Everything of this module (com, the receive frame, the input chunk, the
// echo and what followed the last frame) as at start-up, for tests and
// fuzzers that run many cases in one process.
void triggerframe_state_reset();

// Feeds one byte off the wire. A frame ends at its end flag: once it has been
// judged (RX_OK or RX_BAD) the receiver holds it, and takes no further byte,
// until triggerframe_init. An end flag with nothing before it ends no frame.
void triggerframe_process_inc(uint8_t byte);
void ringbuf_push_triggerframe_updatecrc(ringbuf* rb, uint8_t byte);
[[nodiscard]] bool triggerframe_ended();

// The request just sent, exactly as it went on the wire (end flag included).
// A frame equal to it is its echo, from a line that hears itself (a
// half-duplex adapter, a loopback plug): the receiver drops it and waits on
// for the real reply. A length of 0, or more than the room kept, means none.
void triggerframe_expect_echo_of(const uint8_t* wire, size_t len);

// The input pump: one read of at most 32 bytes from fd, each byte fed to the
// receiver in order until a frame has ended; returns what read returned.
ssize_t handle_input_from_source(int fd);
// What came after the end of the frame now held, in the reads that brought
// it: not part of it, but a sign of what the line is doing (an answer that
// more answers follow is a stale one, while noise that never makes a frame
// answers nothing). Cleared by triggerframe_init.
[[nodiscard]] const triggerframe_trailing_t& triggerframe_trailing();
// Advances t over one more byte seen after a frame's end. A frame that is
// the held one again, byte for byte, counts among the copies as well.
void triggerframe_trailing_note(triggerframe_trailing_t& t, uint8_t byte);
// Drops the frame now held and goes on with the bytes that came after it in
// the same reads (up to RECV_CHUNK_SIZE of them) as the start of the next.
void triggerframe_next_frame();
