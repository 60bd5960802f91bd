// lognames: the recording's file name, built and read back.
//
// SERIAL-YYYY.MM.DD-hh.mm.ss.yurnlog with its clash suffix: the name's parts,
// the name for a clash number, and what a name says. No file-system access;
// the log directory (logdir), card care (cardcare) and the file's creation
// (logfile) do that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

inline constexpr size_t YURNLOG_FILENAME_MAX = 40;
// The serial as it may appear in a file name; the header keeps it whole.
inline constexpr size_t YURNLOG_NAME_SERIAL_MAX = 12;
// YYYY.MM.DD-hh.mm.ss and its NUL.
inline constexpr size_t YURNLOG_TIME_TEXT_SIZE = 20;

// The name's time text for a UTC time: the one place it is written.
void yurnlog_time_text(const tm& t, std::span<char, YURNLOG_TIME_TEXT_SIZE> out);

// Sets the parts of the file name: the serial field as the ECU sent it
// (made safe for a name here) and the time text YYYY.MM.DD-hh.mm.ss.
void lognames_set_parts(const char* serial_field, size_t serial_size, const char* time_text);
// The name with those parts and this clash number (0: none), NUL-ended, in
// out (YURNLOG_FILENAME_MAX + 1 bytes).
void yurnlog_compose_name(uint32_t clash, char* out);

// What a name of this logger's says: the time text and the clash number (0
// for the first recording of a second). false for any other name.
struct yurnlog_name_parts {
    char time_text[YURNLOG_TIME_TEXT_SIZE];
    uint32_t clash;
};
[[nodiscard]] bool yurnlog_parse_name(const char* name, yurnlog_name_parts* parts);
// The clash number of a name that is exactly the one these parts make for
// it (the same serial and second), or false.
[[nodiscard]] bool yurnlog_name_of_these_parts(const char* name, uint32_t* clash);

// The name's parts as at start-up.
void lognames_state_reset();
