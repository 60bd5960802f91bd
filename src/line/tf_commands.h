// tf_commands: the ECU command set as the logger uses it, stated once.
//
// The request bytes and the config-page table (which page is read in which
// order, and the kind and index its record gets in the log). The logger,
// the simulated ECU and the tests all take them from here. Header only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "yurnlog_format.h"

// Request bodies: identity `selector F2`, config page `FF page F4`, EEPROM
// page `page F5`, realtime sample `A0`.
inline constexpr uint8_t TF_CMD_IDENTITY = 0xF2;
inline constexpr uint8_t TF_CMD_CONFIG_PREFIX = 0xFF;
inline constexpr uint8_t TF_CMD_CONFIG_PAGE = 0xF4;
inline constexpr uint8_t TF_CMD_EEPROM_PAGE = 0xF5;
inline constexpr uint8_t TF_CMD_REALTIME = 0xA0;

// Switches the ECU's serial port into frame mode: 10 plain bytes, unframed.
inline constexpr char TF_RECEIVER_MODE_STRING[] = "orbfdtLmi~";

// The identity selectors, in the order the logger asks.
inline constexpr uint8_t TF_ID_SERIAL = 3;
inline constexpr uint8_t TF_ID_COMPTIME = 2;
inline constexpr uint8_t TF_ID_SIGNATURE = 5;
inline constexpr uint8_t TF_ID_DETAILS = 4;

struct TF_SIPR_row {
    uint8_t page;  // config page number, or TF_SIPR_EEPROM_PAGE
    uint8_t kind;  // record kind in the log
    uint8_t index; // index byte of the record; 0: none
};
inline constexpr size_t TF_SIPR_ROWS = 15;
inline constexpr size_t TF_SIPR_CONFIG_ROWS = 14;
inline constexpr uint8_t TF_SIPR_EEPROM_PAGE = 0xAA; // the row that reads the EEPROM page
inline constexpr uint8_t TF_EEPROM_PAGE_NUMBER = 12; // ... which is EEPROM page 12
inline constexpr uint8_t TF_SIPR_EEPROM_INDEX = YURNLOG_EEPROM_INDEX;

inline constexpr TF_SIPR_row TF_SIPR_cmd[TF_SIPR_ROWS] = {
    {.page = 1, .kind = YURNLOG_KIND_CONFIG, .index = 10},
    {.page = 10, .kind = YURNLOG_KIND_CONFIG, .index = 5},
    {.page = 8, .kind = YURNLOG_KIND_CONFIG, .index = 6},
    {.page = 14, .kind = YURNLOG_KIND_CONFIG, .index = 3},
    {.page = 0, .kind = YURNLOG_KIND_CONFIG_0D, .index = 0},
    {.page = 2, .kind = YURNLOG_KIND_CONFIG, .index = 12},
    {.page = 4, .kind = YURNLOG_KIND_CONFIG, .index = 13},
    {.page = 15, .kind = YURNLOG_KIND_CONFIG, .index = 11},
    {.page = 3, .kind = YURNLOG_KIND_CONFIG_0E, .index = 0},
    {.page = 12, .kind = YURNLOG_KIND_CONFIG, .index = 14},
    {.page = 13, .kind = YURNLOG_KIND_CONFIG, .index = 18},
    {.page = 17, .kind = YURNLOG_KIND_CONFIG, .index = 15},
    {.page = 6, .kind = YURNLOG_KIND_CONFIG, .index = 20},
    {.page = 7, .kind = YURNLOG_KIND_CONFIG, .index = 21},
    {.page = TF_SIPR_EEPROM_PAGE, .kind = YURNLOG_KIND_CONFIG, .index = TF_SIPR_EEPROM_INDEX},
};

// The config rows come first, the EEPROM row last.
static_assert([] {
    for (size_t i = 0; i < TF_SIPR_ROWS; ++i)
        if ((TF_SIPR_cmd[i].page == TF_SIPR_EEPROM_PAGE) != (i == TF_SIPR_CONFIG_ROWS))
            return false;
    return true;
}());
