// options: parsing the command line and scenario files of ecusim, and its
// help text (see options.h).
#include "options.h"

#include <charconv>
#include <fstream>

namespace ecusim {

// Turns the simulator's command line, and the scenario files it names, into a ParseResult that
// carries the options, a help flag and an error text. Parser::run splits the arguments into names
// and values, Parser::apply looks each name up in option_table, and the setter found there checks
// the value and writes it into Options. Scenario lines go through the same apply at the point
// where --scenario stands, so a later single value replaces an earlier one, while faults and
// sample events add up. The first error ends the parsing but leaves the settings made before it,
// so a caller has to look at the error first. Page sizes set this way take precedence over the
// defaults when a size is looked up.
size_t Options::page_size(uint8_t page) const {
    const auto it = page_sizes.find(page);
    return it != page_sizes.end() ? it->second : default_page_size(page);
}

namespace {

// The ranges and defaults in this text are typed by hand and not drawn from option_table, so a
// changed bound or a new option has to be entered here too. As a raw string it shows escapes such
// as \n as written, and the text must not contain a closing parenthesis directly followed by a
// double quote, which would end it early.
constexpr std::string_view HELP = R"(usage: ecusim [OPTION]...

Plays an engine control unit on a pseudo-terminal for the logger to open as
its serial device. The first line on standard output is the device path,
flushed at once; after a hang-up (--hangup) the path of each new device
follows on a line of its own. A summary goes to standard error at the end.

The port starts in text mode and answers no frame until it has received the
receiver-mode string "orbfdtLmi~". In frame mode a request is everything
since the previous end flag 7E: escapes (7D, then the byte XOR 20) removed,
the last two bytes the CRC-16/MODBUS of the rest, low byte first. Frames
with a bad check or of fewer than two bytes, and unknown commands, get no
reply.

Line and run:
  --ready               start in frame mode
  --link PATH           keep a symbolic link PATH to the device, as udev
                        does: replaced atomically (new link, then rename)
                        when the device changes, removed while hung up and
                        at the end
  --baud N              line speed at 8N1 (default 19200); 0: no pacing
  --turnaround MS       the ECU's own delay before each reply (default 0)
  --echo                the line hears itself, as a half-duplex adapter or
                        a loopback plug does: every byte received is sent
                        back as it arrives, ahead of any reply
  --duration S          end after S seconds
  --samples N           end after N realtime samples have been sent
  --stats FILE          write the counters to FILE as JSON at the end
  --trace               a line on standard error per request and reply
  --scenario FILE       read options from FILE, one a line, NAME VALUE
                        (leading dashes optional; '#' begins a comment
                        line); they take effect where --scenario stands
  --help                this text

What the ECU answers:
  --serial TEXT         serial number, 03 F2 (default ECUSIM-0001)
  --comptime TEXT       compilation time, 02 F2 (default 2024-05-01 12:00)
  --signature TEXT      signature, 05 F2 (default ecusim simulated ECU v1)
  --details TEXT        details 04 F2, bytes 0..17 (at most 18 bytes;
                        default ecusim details)
  --version-text TEXT   details bytes 18..24, the version (at most 7 bytes;
                        default 1.0.0)
  --compile-options N   details byte 25 (0..255 or 0x00..0xFF; default 0x3F)
  --details-size N      the details block sent has N bytes (0..1024; default
                        26): cut short, or filled with 58 ('X') after byte 25
  --page-size P:N       config page P has N data bytes (0..1024)
  --rt-size N           bytes in a realtime sample (0..1024; default 75)
  --constant-samples    every realtime sample the same bytes, those of
                        sequence number 0 (an engine off, or holding still,
                        that sends no counter); the numbers still count on
  --seed N              seed of the noise in the samples (default 1)
TEXT takes the escapes \\ \n \r \t \0 and \xHH. Serial, compilation time
and signature go out NUL-terminated and NUL-padded to their field of 13,
17 and 27 bytes; a text that does not fit with its NUL goes out whole, an
over-long reply.

Faults on chosen replies (each may be given more than once):
  --bad-check SEL       the reply goes out with a wrong check
  --silent SEL          no reply
  --trail-esc SEL       an escape byte 7D follows the end flag
  --trail-end SEL       a second end flag 7E follows the end flag
  --trail-junk SEL      four bytes "JUNK" (4A 55 4E 4B) follow the end flag
  --empty SEL           a reply with an empty body: FF FF 7E
  --oversize SEL        the reply carries --oversize-by filler bytes 58
                        ('X') more, before its trailer bytes
  --oversize-by N       (1..4096; default 250)
  --double SEL          the reply frame goes out twice, the copy
                        --double-gap after the first, as an adapter or an
                        ECU that repeats a frame
  --double-gap MS       (default 3)
SEL counts the requests that the ECU would answer (good frames of known
commands in frame mode, outside a --silence), from 1:
  K              the K-th of all       every:N      every N-th of all
  CMD            every one to CMD      CMD:K        the K-th to CMD
  CMD:every:N    every N-th to CMD
CMD is serial, comptime, signature, details, page (any config page), pageP
(config page P only, e.g. page14:2), eeprom or rt. Faults on one reply
combine in the order empty, oversize, bad check, trailing bytes; trailing
bytes go out in the same write as the end flag.

Faults after the N-th realtime sample (each fires once; may be repeated):
  --silence N[:MS]      answer nothing for MS milliseconds from the end of
                        the N-th sample (without :MS, for good)
  --hangup N[:MS]       hang up the pseudo-terminal once the N-th sample has
                        been read (as an unplugged USB adapter: the logger's
                        side sees a hang-up); after MS milliseconds open a
                        new one, print its path and point --link at it
                        (without :MS, stay away)
  --stall N:MS          stop reading the line for MS milliseconds from the
                        end of the N-th sample, as an ECU that hangs: the
                        requests sent meanwhile wait in the line, and are
                        then all answered, in order, back to back
The port keeps its mode across a hang-up: it is the adapter that went, not
the ECU.

Replies (a body's last bytes are trailer bytes 5A, which the logger drops):
  identity      the field as above + 2 trailer bytes; details: 26 bytes
  config page P (FF P F4, P one of 1 10 8 14 0 2 4 15 3 12 13 17 6 7):
                N data bytes + 3 trailer bytes. Data byte 0 = P, byte 1 =
                N mod 256, byte i >= 2 = (N + i) mod 256. Default N:
                1:128 10:64 8:160 14:32 0:250 2:96 4:200 15:48 3:250 12:80
                13:16 17:112 6:240 7:24
  EEPROM page P (P F5): 64 data bytes + 1 trailer byte. Byte 0 = P, byte 1
                = EE, byte i >= 2 = (EE + i) mod 256
  realtime      (A0): the sample + 1 trailer byte. A drive, at 23 samples a
                second: a cold start, idle, runs through the gears, cruising,
                the overrun, standing; the coolant warming through it all.
                Sample bytes, numbers big-endian, cut to --rt-size
                (channels/ecusim.toml describes them to yurnlog):
      0-3   sequence number
      4-5   engine speed, rpm (820 to 4800)
      6     coolant temperature + 40 (C): warms from 20 towards 90
      7     throttle, percent
      8-9   manifold pressure, 0.1 kPa: 330 at idle to 980
      10    battery voltage, 0.1 V
      11    counter: sequence number mod 256
      12-13 ramp: sequence number * 64 mod 65536
      14    mixture, 0.1 AFR (220 when the fuel is cut)
      15    ignition advance, degrees, signed
      16    status: bit 0 running, 1 warm-up, 2 acceleration enrichment,
            3 overrun fuel cut, bits 4-6 the gear (0 clutch down)
      17-   pattern: byte i = (sequence number + i) mod 256
                Engine speed, throttle, pressure, voltage and mixture
                carry seeded noise; the same seed gives the same bytes.
Sequence numbers count the samples sent since ecusim started, from 0, and
run on across silences and hang-ups. A realtime reply with a fault does not
use up its number: the next clean reply sends the same sample again, so the
numbers the logger stores run without a gap. Bytes after the end flag
(--trail-esc, --trail-end, --trail-junk) and a copy of the frame (--double)
leave the reply itself whole: it uses up its number. So does every reply to a stalled request.

Pacing: a byte takes 10 bit times in each direction. A request counts as
arrived when its last byte would have been complete on the line (from when
its first byte was read, one byte time a byte at least); its reply starts
after --turnaround, or when the previous reply is out. Reply bytes reach the
pseudo-terminal the way a full-speed USB serial adapter hands them over:
what is due, at most once per 1 ms USB frame, on a grid that ends with the
reply's last byte, so that it goes out the moment it is due. Writing each
byte on its own would wake the logger 1920 times a second.

Stats (--stats): one JSON object
  {"elapsed_s": S, "devices": [PATH...], "mode": "text"|"frame",
   "mode_strings": N, "text_bytes": N, "bytes_received": N,
   "bytes_sent": N, "bytes_dropped": N, "bad_frames": N,
   "requests": {"serial": N, "comptime": N, "signature": N, "details": N,
                "page": N, "eeprom": N, "rt": N, "unknown": N},
   "request_bytes": {...as requests}, "reply_bytes": {...as requests},
   "pages": {"P": N, ...}, "replies": N, "unanswered": N,
   "faults": {"bad_check": N, "silent": N, "trail_esc": N, "trail_end": N,
              "empty": N, "oversize": N, "trail_junk": N, "double": N,
              "silence": N, "hangup": N, "stall": N},
   "samples_sent": N, "first_sample": SEQ|null, "last_sample": SEQ|null,
   "hangups": N}
requests counts every good frame, answered or not; request_bytes their bytes
on the line (escapes, check and end flag included); reply_bytes the bytes of
the replies queued for the line; unanswered the known requests that got no
reply; samples_sent the realtime replies that used up their number.

Exit status: 0 at the end (SIGTERM, SIGINT, SIGHUP, --duration, --samples);
1 when the device, the link or the stats file cannot be made; 2 for a wrong
command line or scenario file.
)";

// 0x-prefixed hexadecimal or decimal.
bool parse_uint(std::string_view text, uint64_t min, uint64_t max, uint64_t& out) {
    // The base follows from the prefix, so 0x3F and 63 give the same number. A successful
    // conversion writes out before the range is checked, so out may have changed even when the
    // result is false; callers pass a local variable and store it only on success.
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    // Reached with a bare "0x" as well as with an empty value, such as the count in ":200".
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out, base);
    // Requiring ptr == end refuses trailing characters, so "12ms" fails although 12 was read.
    // from_chars takes no sign for an unsigned type and skips no blanks, so "-1", "+1" and " 1"
    // fail as well.
    return ec == std::errc() && ptr == end && out >= min && out <= max;
}

// Reads a non-negative decimal number and multiplies it by scale, dropping any fraction left over:
// "0.25" with scale 1e9 gives 250000000. In contrast to parse_uint, out stays untouched on
// failure.
bool parse_decimal(std::string_view text, double scale, Nanos& out) {
    double v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // from_chars also accepts "nan" and "inf". Writing the test as !(v >= 0) catches NaN along
    // with negative numbers, and the upper bound catches infinity. That bound also keeps the
    // conversion in range: 1e9 times a scale of 1e9 is 1e18, below the 9.2e18 that a signed 64-bit
    // integer can hold.
    if (ec != std::errc() || ptr != end || !(v >= 0) || v > 1e9) return false;
    out = static_cast<Nanos>(v * scale);
    return true;
}

// Gives only the reason, for example "expected milliseconds, got 'x'"; Parser::apply puts the
// option name and the scenario position in front of it.
std::string expected(std::string_view what, std::string_view got) {
    return "expected " + std::string(what) + ", got '" + std::string(got) + "'";
}

// The setters share one convention: an empty string means success, anything else is the reason for
// refusal, and a refused value leaves the option as it was. Here the caller's max must fit T,
// because the cast to T does not check again.
template <typename T>
std::string set_uint(std::string_view v, uint64_t min, uint64_t max, T& out) {
    uint64_t n = 0;
    if (!parse_uint(v, min, max, n))
        return expected("a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                        v);
    out = static_cast<T>(n);
    return {};
}

std::string set_millis(std::string_view v, Nanos& out) {
    return parse_decimal(v, NS_PER_MS, out) ? std::string() : expected("milliseconds", v);
}

// The limit applies after the escapes are resolved, so \x41 counts as one byte and not four. The
// result may contain NUL bytes, so its length has to come from size() and not from a C string
// function.
std::string set_text(std::string_view v, size_t max, std::string& out) {
    std::string error;
    auto text = unescape_text(v, error);
    if (!text) return error;
    if (text->size() > max)
        return "at most " + std::to_string(max) + " bytes, got " + std::to_string(text->size());
    out = *text;
    return {};
}

// Identity texts of any length may be sent; the long ones are over-long replies.
constexpr size_t MAX_TEXT = 4096;

// The field and its limit are template arguments rather than parameters, so that each
// instantiation is a plain function with the signature of Apply and can stand in option_table
// directly.
template <std::string Identity::*Field, size_t Max>
std::string set_identity_text(Options& o, std::string_view v) {
    return set_text(v, Max, o.identity.*Field);
}

// Appends instead of replacing, so repeated options and different fault kinds gather in one list
// in the order given. The kind is a template argument for the same reason as in set_identity_text.
template <FaultKind Kind>
std::string add_fault(Options& o, std::string_view v) {
    std::string error;
    auto sel = parse_selector(v, error);
    if (!sel) return error;
    o.reply_faults.push_back({Kind, *sel});
    return {};
}

// Reads N or N:MS: "5:200" gives after = 5 and a pause of 200 ms. Without a colon, find returns
// npos and substr(0, npos) is the whole text, so "5" is accepted and e.pause keeps the value
// SampleEvent starts with.
std::string add_event(std::string_view v, std::vector<SampleEvent>& out) {
    SampleEvent e;
    const size_t colon = v.find(':');
    const auto count = v.substr(0, colon);
    if (!parse_uint(count, 1, UINT32_MAX, e.after))
        return expected("N[:MS] with N a sample count from 1", v);
    if (colon != std::string_view::npos) {
        Nanos pause = 0;
        // A colon promises a pause: "5:" hands over an empty text, which parse_decimal refuses,
        // instead of counting as "no pause given".
        if (!parse_decimal(v.substr(colon + 1), NS_PER_MS, pause))
            return expected("N[:MS] with MS milliseconds", v);
        e.pause = pause;
    }
    out.push_back(e);
    return {};
}

// The tests run left to right and depend on that order: the colon must exist before the text is
// split at it, and the page must have been read before it is looked up. The limit of 255 makes the
// later cast to uint8_t lossless. The message spells out 1024 itself, so it has to be edited along
// with MAX_BODY_DATA.
std::string set_page_size(std::string_view v, Options& o) {
    const size_t colon = v.find(':');
    uint64_t page = 0, size = 0;
    if (colon == std::string_view::npos || !parse_uint(v.substr(0, colon), 0, 255, page) ||
        !is_config_page(static_cast<unsigned>(page)) ||
        !parse_uint(v.substr(colon + 1), 0, MAX_BODY_DATA, size))
        return expected("P:N with P a config page and N from 0 to 1024", v);
    // Assigning through the map key lets a later size for the same page replace the earlier one. A
    // size of 0 is stored as an entry too, so page_size returns 0 for it and not the default.
    o.page_sizes[static_cast<uint8_t>(page)] = size;
    return {};
}

using Apply = std::string (*)(Options&, std::string_view);

// One row per option. takes_value governs both whether Parser::run may consume the next argument
// and whether Parser::apply insists on a value or refuses one, so apply can rely on a real value
// when it is true and gets an empty text when it is false.
struct OptionDef {
    std::string_view name;
    bool takes_value;
    Apply apply;
};

// --help and --scenario are handled by the parser itself.
const std::vector<OptionDef>& option_table() {
    // Built on the first call and kept until the program ends. find_option hands out pointers to
    // its rows, which stay valid because the table is const and does not grow.
    static const std::vector<OptionDef> table = {
        {"ready", false,
         [](Options& o, std::string_view) {
             o.ready = true;
             return std::string();
         }},
        {"trace", false,
         [](Options& o, std::string_view) {
             o.trace = true;
             return std::string();
         }},
        {"link", true,
         [](Options& o, std::string_view v) {
             o.link = v;
             return std::string();
         }},
        {"stats", true,
         [](Options& o, std::string_view v) {
             o.stats_path = v;
             return std::string();
         }},
        {"baud", true,
         [](Options& o, std::string_view v) { return set_uint(v, 0, 4'000'000, o.baud); }},
        {"turnaround", true,
         [](Options& o, std::string_view v) { return set_millis(v, o.turnaround); }},
        {"duration", true,
         [](Options& o, std::string_view v) {
             // Parsed into a local first, so o.duration is assigned only once the number has been
             // accepted. The scale 1e9 turns seconds into nanoseconds: "1.5" becomes 1500000000.
             Nanos d = 0;
             if (!parse_decimal(v, 1e9, d)) return expected("seconds", v);
             o.duration = d;
             return std::string();
         }},
        {"samples", true,
         [](Options& o, std::string_view v) {
             uint64_t n = 0;
             // Zero is refused, so a run cannot be told to end after no samples at all.
             auto error = set_uint(v, 1, UINT32_MAX, n);
             if (error.empty()) o.samples = n;
             return error;
         }},
        {"rt-size", true,
         [](Options& o, std::string_view v) { return set_uint(v, 0, MAX_BODY_DATA, o.rt_size); }},
        {"seed", true,
         [](Options& o, std::string_view v) { return set_uint(v, 0, UINT64_MAX, o.seed); }},
        {"serial", true, set_identity_text<&Identity::serial, MAX_TEXT>},
        {"comptime", true, set_identity_text<&Identity::comptime, MAX_TEXT>},
        {"signature", true, set_identity_text<&Identity::signature, MAX_TEXT>},
        {"details", true, set_identity_text<&Identity::details, DETAILS_TEXT_SIZE>},
        {"version-text", true, set_identity_text<&Identity::version, VERSION_SIZE>},
        {"compile-options", true,
         [](Options& o, std::string_view v) {
             return set_uint(v, 0, 255, o.identity.compile_options);
         }},
        {"page-size", true, [](Options& o, std::string_view v) { return set_page_size(v, o); }},
        {"bad-check", true, add_fault<FaultKind::BadCheck>},
        {"silent", true, add_fault<FaultKind::Silent>},
        {"trail-esc", true, add_fault<FaultKind::TrailEsc>},
        {"trail-end", true, add_fault<FaultKind::TrailEnd>},
        {"trail-junk", true, add_fault<FaultKind::TrailJunk>},
        {"empty", true, add_fault<FaultKind::Empty>},
        {"oversize", true, add_fault<FaultKind::Oversize>},
        {"oversize-by", true,
         [](Options& o, std::string_view v) { return set_uint(v, 1, 4096, o.oversize_by); }},
        {"double", true, add_fault<FaultKind::Double>},
        {"double-gap", true,
         [](Options& o, std::string_view v) { return set_millis(v, o.double_gap); }},
        {"details-size", true,
         [](Options& o, std::string_view v) {
             return set_uint(v, 0, MAX_BODY_DATA, o.identity.details_size);
         }},
        {"silence", true, [](Options& o, std::string_view v) { return add_event(v, o.silences); }},
        {"hangup", true, [](Options& o, std::string_view v) { return add_event(v, o.hangups); }},
        {"stall", true,
         [](Options& o, std::string_view v) {
             // add_event would accept a bare "10" and leave the pause unset, as --silence and
             // --hangup allow. A stall needs its length, so the colon is demanded before the
             // shared parsing.
             if (v.find(':') == std::string_view::npos)
                 return expected("N:MS with N a sample count and MS milliseconds", v);
             return add_event(v, o.stalls);
         }},
        {"constant-samples", false,
         [](Options& o, std::string_view) {
             o.constant_samples = true;
             return std::string();
         }},
        {"echo", false,
         [](Options& o, std::string_view) {
             o.echo = true;
             return std::string();
         }},
    };
    return table;
}

// Names must match in full and in case; there are no abbreviations. "help" and "scenario" give
// nullptr because they have no row, so callers have to deal with these two themselves.
const OptionDef* find_option(std::string_view name) {
    for (const auto& s : option_table())
        if (s.name == name) return &s;
    return nullptr;
}

// Collects everything in one result while arguments and scenario lines are applied in turn. Its
// functions that return bool set result.error before they return false, and callers pass the false
// on at once so that the first message is kept.
struct Parser {
    ParseResult result;

    // Applies one option; `where` prefixes errors with the scenario line.
    bool apply(std::string_view name, std::optional<std::string_view> value,
               const std::string& where, bool in_scenario) {
        auto fail = [&](const std::string& why) {
            result.error = where + "--" + std::string(name) + ": " + why;
            return false;
        };
        // Parsing goes on after the flag is set, so a later wrong option still produces an error,
        // which main reports in preference to the help text.
        if (name == "help") {
            result.help = true;
            return true;
        }
        if (name == "scenario") {
            // Refusing this keeps read_scenario from calling itself through apply; a file naming
            // itself would otherwise recurse without end.
            if (in_scenario) return fail("a scenario file cannot read another");
            if (!value) return fail("needs a value");
            return read_scenario(std::string(*value));
        }
        const OptionDef* def = find_option(name);
        if (!def) {
            result.error = where + "unknown option '" + std::string(name) + "' (see ecusim --help)";
            return false;
        }
        // Both mismatches are errors: "--baud" as the last argument lacks its value, and
        // "--ready=1" has one too many.
        if (def->takes_value && !value) return fail("needs a value");
        if (!def->takes_value && value) return fail("takes no value");
        const std::string why = def->apply(result.options, value.value_or(""));
        return why.empty() || fail(why);
    }

    // Applies the lines as they are read, so those before a faulty line have already taken effect
    // when it returns false.
    bool read_scenario(const std::string& path) {
        std::ifstream in(path);
        if (!in) {
            result.error = "--scenario: cannot read '" + path + "'";
            return false;
        }
        std::string line;
        // The counter advances on blank and comment lines too, since continue still runs the
        // loop's increment; the number in an error is thus the line's position in the file.
        // getline reuses the buffer that name and value point into, so a setter must copy any text
        // it keeps.
        for (int number = 1; std::getline(in, line); ++number) {
            // Removing \r lets files with CRLF line ends work. The early return for a blank line
            // is needed because both searches would give npos. For "  baud 9600\r" the first kept
            // index is 2 and the last 10, so the length is 10 - 2 + 1 = 9.
            auto trim = [](std::string_view s) {
                const size_t b = s.find_first_not_of(" \t\r");
                if (b == std::string_view::npos) return std::string_view();
                return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
            };
            std::string_view l = trim(line);
            // A '#' counts only as the first character after the leading blanks; further along it
            // belongs to the value.
            if (l.empty() || l.front() == '#') continue;
            while (l.starts_with('-')) l.remove_prefix(1);
            // Splits at the first blank only, so "serial ECU 12" sets the text "ECU 12" without
            // quotes. An equals sign does not separate here: "baud=9600" is looked up whole and
            // reported as an unknown option.
            const size_t space = l.find_first_of(" \t");
            std::optional<std::string_view> value;
            // The line is already trimmed, so something other than a blank follows the split and
            // the value cannot be empty. An empty text can be given on the command line, as in
            // "--serial=", but not in a scenario.
            if (space != std::string_view::npos) value = trim(l.substr(space));
            const std::string where = path + ":" + std::to_string(number) + ": ";
            if (!apply(l.substr(0, space), value, where, true)) return false;
        }
        return true;
    }

    // Expects the arguments without the program name, which main leaves out. The views taken here
    // point into args, which outlives the loop.
    void run(const std::vector<std::string>& args) {
        for (size_t i = 0; i < args.size(); ++i) {
            std::string_view a = args[i];
            if (!a.starts_with("--")) {
                if (a == "-h") {
                    result.help = true;
                    continue;
                }
                result.error = "unexpected argument '" + args[i] + "' (see ecusim --help)";
                return;
            }
            a.remove_prefix(2);
            std::optional<std::string_view> value;
            // Only the first '=' separates, so "--serial=a=b" sets the text "a=b".
            const size_t eq = a.find('=');
            if (eq != std::string_view::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
            } else {
                const OptionDef* def = find_option(a);
                // The next argument is consumed only for options known to take a value, so in
                // "--ready foo" the word foo is reported as unexpected. It is taken even if it
                // starts with dashes: "--serial --ready" makes "--ready" the serial text. With no
                // argument left, value stays unset and apply reports that one is needed.
                const bool wants = a == "scenario" || (def && def->takes_value);
                if (wants && i + 1 < args.size()) value = args[++i];
            }
            if (!apply(a, value, "", false)) return;
        }
    }
};

} // namespace

ParseResult parse_options(const std::vector<std::string>& args) {
    Parser p;
    p.run(args);
    // The explicit move matters because a member of a local object is not moved implicitly on
    // return; without it the whole result would be copied.
    return std::move(p.result);
}

// Returns nullopt with error set when an escape is malformed, and leaves error alone on success.
// An empty text is valid and gives an empty string.
std::optional<std::string> unescape_text(std::string_view text, std::string& error) {
    // \\ \n \r \t \0, then \xHH.
    constexpr std::string_view letters = "\\nrt0";
    // The explicit length 5 keeps the final NUL in the view; measured as a C string it would end
    // after four characters. Positions match those in letters, so '0' at index 4 picks the NUL. A
    // new escape needs an entry at the same place in both.
    constexpr std::string_view values("\\\n\r\t\0", 5);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // Steps from the backslash to the character after it, which the code below then reads as
        // text[i]; the test must come first because there may be no such character.
        if (++i == text.size()) {
            error = "'" + std::string(text) + "' ends with a lone backslash";
            return std::nullopt;
        }
        if (const size_t k = letters.find(text[i]); k != std::string_view::npos) {
            out.push_back(values[k]);
            continue;
        }
        uint64_t v = 0;
        // i is still inside the text, so i + 1 is at most its size, where substr gives an empty
        // view instead of throwing. At the end of the text the view may therefore hold fewer than
        // two characters.
        const auto hex = text.substr(i + 1, 2);
        if (text[i] != 'x') {
            error = "'" + std::string(text) + "': unknown escape \\" + text[i] +
                    " (use \\\\ \\n \\r \\t \\0 \\xHH)";
            return std::nullopt;
        }
        // The size test is needed because parse_uint would accept a single digit, as in a text
        // ending with \x4. The added "0x" selects base 16, so \x41 gives 65, the letter A.
        if (hex.size() != 2 || !parse_uint("0x" + std::string(hex), 0, 255, v)) {
            error = "'" + std::string(text) + "': \\x needs two hexadecimal digits";
            return std::nullopt;
        }
        out.push_back(static_cast<char>(v));
        // i stands on the x, so adding 2 moves it to the last digit and the loop's own step goes
        // past it.
        i += 2;
    }
    return out;
}

std::string_view help_text() {
    return HELP;
}

std::vector<std::string_view> option_names() {
    // These two are added by hand because Parser::apply handles them without a row in
    // option_table; the other names follow in table order.
    std::vector<std::string_view> names = {"help", "scenario"};
    for (const auto& s : option_table()) names.push_back(s.name);
    return names;
}

} // namespace ecusim
