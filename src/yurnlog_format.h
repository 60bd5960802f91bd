// yurnlog_format: the facts of the yurnlog file format, stated once.
//
// The logger writes files by these; the inspector reads them and the test
// log builder makes them by the same facts, but each with its own code, so
// that a reader still checks what the writer did rather than repeating it.
// Header only, with nothing but constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// A yurnlog file is 512-byte blocks, written whole: a block matches the
// sector of the SD card it is stored on, so a block is never half on two
// sectors, and a reader can resynchronise at any block boundary.
inline constexpr size_t YURNLOG_BLOCK_SIZE = 512;
inline constexpr size_t YURNLOG_BLOCK_LAST = 510;  // last byte a record or header text may use
inline constexpr uint8_t YURNLOG_BLOCK_END = 0x0A; // byte 511 of every block

// A record: start byte, then the body 00 kind length data, then the body's
// CRC-16 low byte first. The start byte is outside the check.
inline constexpr uint8_t YURNLOG_RECORD_START = 0x0A;
inline constexpr uint8_t YURNLOG_RECORD_ZERO = 0x00; // first body byte of every record
inline constexpr size_t YURNLOG_RECORD_OVERHEAD = 6; // start, 00, kind, length, check lo, hi

// Record kinds.
inline constexpr uint8_t YURNLOG_KIND_CONFIG = 0x05;    // config page, an index byte first
inline constexpr uint8_t YURNLOG_KIND_CONFIG_0D = 0x0D; // config page without index byte
inline constexpr uint8_t YURNLOG_KIND_CONFIG_0E = 0x0E; // config page without index byte
inline constexpr uint8_t YURNLOG_KIND_TIMESTAMP = 0x93; // int32 milliseconds, big-endian
inline constexpr uint8_t YURNLOG_KIND_REALTIME = 0x07;  // prefix, then the sample bytes

inline constexpr uint8_t YURNLOG_TIMESTAMP_LENGTH = 4;
// The first three bytes of a realtime record's data, before the sample.
inline constexpr std::array<uint8_t, 3> YURNLOG_REALTIME_PREFIX{0x00, 0x00, 0x01};
// A kind-5 page with this index is the EEPROM page: index byte and 64 bytes.
inline constexpr uint8_t YURNLOG_EEPROM_INDEX = 30;
inline constexpr size_t YURNLOG_EEPROM_BYTES = 64;
inline constexpr uint8_t YURNLOG_EEPROM_LENGTH = 1 + YURNLOG_EEPROM_BYTES;

// The header block: ten text lines in this order, each ended by a line
// feed, then zeros, byte 511 a line feed. A value follows its prefix.
inline constexpr char YURNLOG_HDR_TITLE[] = "# Yurn Log Header, 512 byte";
inline constexpr char YURNLOG_HDR_BLOCK_SIZE[] = "BlockSize=";
inline constexpr char YURNLOG_HDR_BLOCK_SIZE_VALUE[] = "512";
inline constexpr char YURNLOG_HDR_LOG_VERSION[] = "LogVersion=";
inline constexpr char YURNLOG_HDR_LOG_VERSION_VALUE[] = "2";
inline constexpr char YURNLOG_HDR_CURRENT_TIME[] = "CurrentTime: "; // YYYY-MM-DD hh:mm:ss
inline constexpr char YURNLOG_HDR_CREATOR[] = "Creator=";
inline constexpr char YURNLOG_HDR_VERSION[] = "Version=";
inline constexpr char YURNLOG_HDR_SERIAL_NUMBER[] = "SerialNumber=";
inline constexpr char YURNLOG_HDR_COMPILATION_TIME[] = "CompilationTime=";
inline constexpr char YURNLOG_HDR_SIGNATURE[] = "Signature=";
inline constexpr char YURNLOG_HDR_COMPILE_OPTIONS[] = "CompileOptions="; // 8 upper-case hex digits
inline constexpr size_t YURNLOG_HDR_LINES = 10;
