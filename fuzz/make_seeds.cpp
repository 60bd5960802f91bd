// make_seeds: writes the seed corpus of the fuzz targets.
//
// Seeds are meaningful inputs for each target, made with the simulated
// ECU's own reply contents and frame encoder and with the log fixtures'
// writer, so that the fuzzer starts from what the logger really meets: good
// replies of every command, escapes, retries, odd lengths, a sound log and
// its damaged variants. Run it from the repository root to refresh
// fuzz/corpus:  build/fuzz/fuzz/make_seeds fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content.h"
#include "frame.h"
#include "log_builder.h"
#include "records_input.h"

namespace fs = std::filesystem;
using ecusim::Bytes;
using ecusim::Command;
using namespace records_input;

namespace {

fs::path out_dir;

void write_seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = out_dir / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

Bytes frame(const Bytes& body) {
    return ecusim::encode_frame(body);
}

const ecusim::Identity identity;

Bytes identity_replies() {
    Bytes wire;
    for (Command c : {Command::Serial, Command::CompTime, Command::Signature, Command::Details})
        append(wire, frame(ecusim::identity_body(c, identity)));
    return wire;
}

Bytes page_body(uint8_t page) {
    return ecusim::config_page_body(page, ecusim::default_page_size(page));
}

// ---------------------------------------------------------------- receiver
void receiver_seeds() {
    write_seed("receiver", "good_two_bytes", frame({0x41, 0x42}));
    write_seed("receiver", "ffff_end", {0xFF, 0xFF, 0x7E});
    write_seed("receiver", "escapes", frame({0x7D, 0x7E, 0x11, 0x7D, 0x20, 0x5E}));
    write_seed("receiver", "realtime_reply", frame(ecusim::sample_body(1, 0, 75)));
    write_seed("receiver", "config_page_1", frame(page_body(1)));
    write_seed("receiver", "longest_frame", frame(Bytes(263, 0x33)));
    Bytes twice = frame({0x41, 0x42});
    twice.push_back(0x7E);
    write_seed("receiver", "end_flag_twice", twice);
    write_seed("receiver", "bad_check", ecusim::encode_frame(Bytes{0x41, 0x42, 0x43}, 0x0101));
    Bytes session = identity_replies();
    for (uint32_t i = 0; i < 3; ++i) append(session, frame(ecusim::sample_body(1, i, 75)));
    write_seed("receiver", "session", session);
}

// ----------------------------------------------------------- ecusim decoder
Bytes all_requests() {
    Bytes wire;
    append(wire, frame({0xA0}));
    for (uint8_t n : {3, 2, 5, 4}) append(wire, frame({n, 0xF2}));
    for (uint8_t page : ecusim::CONFIG_PAGES) append(wire, frame({0xFF, page, 0xF4}));
    append(wire, frame({0x0C, 0xF5}));
    return wire;
}

void decoder_seeds() {
    Bytes text{0x00};
    append(text, Bytes(ecusim::MODE_STRING.begin(), ecusim::MODE_STRING.end()));
    append(text, frame({0xA0}));
    write_seed("ecusim_decoder", "text_then_realtime", text);
    Bytes frames{0x01};
    append(frames, all_requests());
    write_seed("ecusim_decoder", "every_request", frames);
    Bytes odd{0x01};
    append(odd, frame({0xFF, 0x7E, 0xF4}));
    append(odd, ecusim::encode_frame(Bytes{0xA0}, 0x00FF));
    append(odd, Bytes(ecusim::MODE_STRING.begin(), ecusim::MODE_STRING.end()));
    append(odd, {0x7D, 0x7E, 0xA0});
    write_seed("ecusim_decoder", "odd_frames", odd);
}

// ------------------------------------------------------------ yurnlog reader
Bytes small_log() {
    yurnlog::fixtures::LogBuilder log;
    yurnlog::fixtures::add_config_pages(log);
    for (int32_t i = 0; i < 8; ++i)
        log.sample(i * 45, ecusim::sample_data(1, static_cast<uint32_t>(i), 75));
    log.finish();
    return log.take();
}

void reader_seeds() {
    const Bytes log = small_log();
    write_seed("yurnlog_reader", "small_log", log);
    write_seed("yurnlog_reader", "header_only", Bytes(log.begin(), log.begin() + 512));
    Bytes damaged = log;
    damaged[512 + 40] ^= 0x10;   // inside the first page record
    damaged[2 * 512 - 1] = 0x00; // byte 511 of block 1
    write_seed("yurnlog_reader", "damaged", damaged);
    write_seed("yurnlog_reader", "truncated", Bytes(log.begin(), log.end() - 200));
    // The last record of block 1 given a length that ends it on byte 511,
    // one past the last a record may use.
    Bytes overlong = log;
    size_t last = 0;
    for (size_t p = 0; p < 511 && overlong[512 + p] == 0x0A; p += overlong[512 + p + 3] + 6u)
        last = p;
    overlong[512 + last + 3] = static_cast<uint8_t>(511 - last - 5);
    write_seed("yurnlog_reader", "record_to_byte_511", overlong);
}

// ------------------------------------------------------------------ records
void add_good(Bytes& s, const Bytes& body) {
    add_reply(s, REPLY_GOOD, body);
}

void add_identity(Bytes& s) {
    add_step(s, STEP_RECORDING);
    for (Command c : {Command::Serial, Command::CompTime, Command::Signature, Command::Details})
        add_good(s, ecusim::identity_body(c, identity));
}

void add_config(Bytes& s) {
    add_step(s, STEP_CONFIG);
    for (uint8_t page : ecusim::CONFIG_PAGES) add_good(s, page_body(page));
    add_good(s, ecusim::eeprom_page_body(12));
}

void add_samples(Bytes& s, uint32_t n, size_t size) {
    for (uint32_t i = 0; i < n; ++i) {
        add_step(s, STEP_REALTIME);
        add_good(s, ecusim::sample_body(1, i, size));
    }
}

void records_seeds() {
    Bytes session;
    add_identity(session);
    add_config(session);
    add_samples(session, 12, 75);
    write_seed("records", "session", session);

    Bytes retries;
    add_step(retries, STEP_REALTIME);
    add_reply(retries, REPLY_BAD_CHECK, ecusim::sample_body(1, 0, 75));
    add_reply(retries, REPLY_GOOD_TWICE, ecusim::sample_body(1, 0, 75));
    add_good(retries, ecusim::sample_body(1, 0, 75));
    add_step(retries, STEP_PAGE, 14); // the EEPROM row
    add_reply(retries, REPLY_BAD_CHECK, ecusim::eeprom_page_body(12));
    add_good(retries, {0x01, 0x02});
    add_step(retries, STEP_PAGE, 0);
    for (int i = 0; i < 4; ++i) add_reply(retries, REPLY_BAD_CHECK, page_body(1));
    add_samples(retries, 2, 75);
    write_seed("records", "retries_and_failure", retries);

    Bytes odd;
    for (uint8_t row = 0; row < 15; ++row) {
        add_step(odd, STEP_PAGE, row);
        // Up to 263 body bytes: the most the receiver keeps whole.
        add_good(odd, Bytes(static_cast<size_t>(row) * 17 % 264, row));
    }
    add_step(odd, STEP_PAGE, 4);            // kind 13, no index byte
    add_reply(odd, REPLY_RAW, Bytes{0x7D}); // judged bad: the retry takes the next reply
    add_good(odd, {0x01});
    add_step(odd, STEP_REALTIME);
    add_good(odd, Bytes(300, 0xA5));
    add_step(odd, STEP_REALTIME);
    add_good(odd, {});
    add_step(odd, STEP_REALTIME);
    add_reply(odd, REPLY_RAW, Bytes(270, 0x42));
    write_seed("records", "odd_lengths", odd);

    Bytes blocks;
    add_samples(blocks, 30, 75);
    add_samples(blocks, 6, 200);
    write_seed("records", "several_blocks", blocks);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: make_seeds CORPUS_DIR\n");
        return 2;
    }
    out_dir = argv[1];
    receiver_seeds();
    decoder_seeds();
    reader_seeds();
    records_seeds();
    return 0;
}
