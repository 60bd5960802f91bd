// lognames: the recording's file name, built and read back.
//
// No file-system access and no other module's state: the name's parts are
// this module's own, and a name is built into the caller's buffer.
#include "card/lognames.h"

#include <algorithm>
#include <cstring>

// ------------------------------------------------ state (all of the module's)
// The parts of the file name (see lognames_set_parts).
static struct {
    char yurnlog_name_serial[YURNLOG_NAME_SERIAL_MAX + 1];
    char yurnlog_name_time[YURNLOG_TIME_TEXT_SIZE]; // YYYY.MM.DD-hh.mm.ss
} lognames_state;

void lognames_state_reset() {
    lognames_state = {};
}
// ---------------------------------------------------------------------------

// Name: SERIAL-YYYY.MM.DD-hh.mm.ss.yurnlog, at most 40 characters with the
// serial cut to 12. Later recordings within the same second get a clash
// suffix that sorts in the order they were made: _1 .. _9, _A .. _Z, then a
// letter telling how many base-36 digits follow, _b10 .. _bZZ, _c100 .. and
// so on, with no end. Where the suffix leaves no room for the whole serial,
// the serial is cut and followed by '~', which sorts after every character a
// serial keeps, so a shorter cut still sorts after a longer one.
static constexpr size_t YURNLOG_TIME_LEN = YURNLOG_TIME_TEXT_SIZE - 1;
static constexpr char yurnlog_name_ext[] = ".yurnlog";
static constexpr size_t YURNLOG_EXT_LEN = sizeof yurnlog_name_ext - 1;
static constexpr char yurnlog_digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
static constexpr uint32_t YURNLOG_BASE = sizeof yurnlog_digits - 1;
static constexpr size_t YURNLOG_SUFFIX_MAX = 9; // '_', a letter, 7 digits of a 32-bit number

static size_t yurnlog_clash_suffix(uint32_t clash, char* out) {
    size_t n = 0;
    if (clash > 0) {
        char digits[8];
        size_t k = 0;
        for (uint32_t v = clash; v != 0; v /= YURNLOG_BASE)
            digits[k++] = yurnlog_digits[v % YURNLOG_BASE];
        out[n++] = '_';
        if (k > 1) out[n++] = static_cast<char>('a' + k - 1);
        while (k > 0) out[n++] = digits[--k];
    }
    out[n] = '\0';
    return n;
}

// How much of the serial a name with this suffix has room for.
static size_t yurnlog_serial_room(size_t suffix_len) {
    return std::min(YURNLOG_NAME_SERIAL_MAX,
                    YURNLOG_FILENAME_MAX - YURNLOG_TIME_LEN - YURNLOG_EXT_LEN - 1 - suffix_len);
}

void yurnlog_compose_name(uint32_t clash, char* out) {
    char suffix[YURNLOG_SUFFIX_MAX + 1];
    const size_t room = yurnlog_serial_room(yurnlog_clash_suffix(clash, suffix));
    const size_t len = std::strlen(lognames_state.yurnlog_name_serial);
    char cut[YURNLOG_NAME_SERIAL_MAX + 1];
    std::memcpy(cut, lognames_state.yurnlog_name_serial, std::min(len, room));
    cut[std::min(len, room)] = '\0';
    char* p = out;
    const auto put = [&p](const char* s) {
        while (*s) *p++ = *s++;
    };
    put(cut);
    *p++ = len > room ? '~' : '-';
    put(lognames_state.yurnlog_name_time);
    put(suffix);
    put(yurnlog_name_ext);
    *p = '\0';
}

// Neither a space nor what a FAT card refuses in a name.
static bool yurnlog_serial_char_kept(unsigned char c) {
    return c > 0x20 && c < 0x7F && std::strchr("/\\~\"*:<>?|", c) == nullptr;
}

// The serial as a file name part: printable ASCII only, no path separators,
// never a leading dot (a hidden file is a lost file) or dash (a name taken
// for an option), at most 12 characters.
static void yurnlog_make_name_serial(const char* serial_field, size_t serial_size) {
    size_t n = 0;
    for (size_t i = 0; i < serial_size && n < YURNLOG_NAME_SERIAL_MAX; ++i) {
        const auto c = static_cast<unsigned char>(serial_field[i]);
        if (c == '\0') break;
        lognames_state.yurnlog_name_serial[n++] =
            yurnlog_serial_char_kept(c) ? static_cast<char>(c) : '_';
    }
    lognames_state.yurnlog_name_serial[n] = '\0';
    if (n == 0) std::strcpy(lognames_state.yurnlog_name_serial, "NOSERIAL");
    if (lognames_state.yurnlog_name_serial[0] == '.' ||
        lognames_state.yurnlog_name_serial[0] == '-')
        lognames_state.yurnlog_name_serial[0] = '_';
}

void lognames_set_parts(const char* serial_field, size_t serial_size, const char* time_text) {
    yurnlog_make_name_serial(serial_field, serial_size);
    std::strncpy(lognames_state.yurnlog_name_time, time_text,
                 sizeof lognames_state.yurnlog_name_time - 1);
    lognames_state.yurnlog_name_time[sizeof lognames_state.yurnlog_name_time - 1] = '\0';
}

static_assert(YURNLOG_NAME_SERIAL_MAX + 1 + YURNLOG_TIME_LEN + YURNLOG_EXT_LEN ==
              YURNLOG_FILENAME_MAX);
static_assert(YURNLOG_FILENAME_MAX - YURNLOG_TIME_LEN - YURNLOG_EXT_LEN - 1 > YURNLOG_SUFFIX_MAX);

// YYYY.MM.DD-hh.mm.ss with the fields in their ranges.
static bool yurnlog_is_time_text(const char* p) {
    static constexpr char shape[] = "dddd.dd.dd-dd.dd.dd";
    for (size_t i = 0; i < YURNLOG_TIME_LEN; ++i) {
        const bool digit = p[i] >= '0' && p[i] <= '9';
        if (shape[i] == 'd' ? !digit : p[i] != shape[i]) return false;
    }
    const auto field = [p](size_t at) { return (p[at] - '0') * 10 + (p[at + 1] - '0'); };
    return field(5) >= 1 && field(5) <= 12 && field(8) >= 1 && field(8) <= 31 && field(11) <= 23 &&
           field(14) <= 59 && field(17) <= 60;
}

// A clash suffix after its '_', written the one way yurnlog_clash_suffix
// writes it; 0 for anything else.
static uint32_t yurnlog_parse_suffix(const char* s, size_t len) {
    const auto digit = [](char c) -> int {
        const char* at = std::strchr(yurnlog_digits, c);
        return c != '\0' && at ? static_cast<int>(at - yurnlog_digits) : -1;
    };
    if (len == 1) return digit(s[0]) > 0 ? static_cast<uint32_t>(digit(s[0])) : 0;
    if (len < 3 || s[0] != static_cast<char>('a' + len - 2) || digit(s[1]) <= 0) return 0;
    uint64_t v = 0;
    for (size_t i = 1; i < len; ++i) {
        if (digit(s[i]) < 0) return 0;
        v = v * YURNLOG_BASE + static_cast<uint64_t>(digit(s[i]));
        if (v > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(v);
}

bool yurnlog_parse_name(const char* name, yurnlog_name_parts* parts) {
    const size_t len = std::strlen(name);
    if (len > YURNLOG_FILENAME_MAX || len < YURNLOG_TIME_LEN + YURNLOG_EXT_LEN + 2) return false;
    const size_t end = len - YURNLOG_EXT_LEN;
    if (std::strcmp(name + end, yurnlog_name_ext) != 0) return false;
    size_t time_end = end;
    uint32_t clash = 0;
    if (!yurnlog_is_time_text(name + end - YURNLOG_TIME_LEN)) {
        size_t u = end;
        while (u > 0 && name[u - 1] != '_' && end - u < YURNLOG_SUFFIX_MAX) --u;
        if (u == 0 || name[u - 1] != '_') return false;
        clash = yurnlog_parse_suffix(name + u, end - u);
        if (clash == 0) return false;
        time_end = u - 1;
    }
    if (time_end < YURNLOG_TIME_LEN + 2) return false;
    const size_t time_start = time_end - YURNLOG_TIME_LEN;
    if (!yurnlog_is_time_text(name + time_start)) return false;
    const size_t serial_len = time_start - 1;
    if (name[0] == '.' || name[0] == '-') return false;
    for (size_t i = 0; i < serial_len; ++i)
        if (!yurnlog_serial_char_kept(static_cast<unsigned char>(name[i]))) return false;
    const size_t room = yurnlog_serial_room(clash == 0 ? 0 : end - time_end);
    const char sep = name[serial_len];
    if (!(sep == '-' && serial_len <= room) && !(sep == '~' && clash > 0 && serial_len == room))
        return false;
    if (parts) {
        std::memcpy(parts->time_text, name + time_start, YURNLOG_TIME_LEN);
        parts->time_text[YURNLOG_TIME_LEN] = '\0';
        parts->clash = clash;
    }
    return true;
}

bool yurnlog_name_of_these_parts(const char* name, uint32_t* clash) {
    yurnlog_name_parts parts{};
    if (!yurnlog_parse_name(name, &parts) ||
        std::strcmp(parts.time_text, lognames_state.yurnlog_name_time) != 0)
        return false;
    char candidate[YURNLOG_FILENAME_MAX + 1];
    yurnlog_compose_name(parts.clash, candidate);
    if (std::strcmp(candidate, name) != 0) return false;
    *clash = parts.clash;
    return true;
}

void yurnlog_time_text(const tm& t, std::span<char, YURNLOG_TIME_TEXT_SIZE> out) {
    const auto two = [](char* at, int v) {
        at[0] = static_cast<char>('0' + v / 10 % 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    const int year = t.tm_year + 1900;
    two(out.data(), year / 100);
    two(out.data() + 2, year);
    out[4] = '.';
    two(out.data() + 5, t.tm_mon + 1);
    out[7] = '.';
    two(out.data() + 8, t.tm_mday);
    out[10] = '-';
    two(out.data() + 11, t.tm_hour);
    out[13] = '.';
    two(out.data() + 14, t.tm_min);
    out[16] = '.';
    two(out.data() + 17, t.tm_sec);
    out[19] = '\0';
}
