// records: the logger's capture steps and record writers fed arbitrary
// replies, in arbitrary order.
//
// The logger's real exchanges run over a line that the harness keeps in
// memory behind the sys_calls seam: it stands in for the ECU, answering
// every request with the next reply of the script (records_input.h) as the
// request's end flag is written, so each reply reaches the receiver's ring
// exactly as the link leaves it, retries included, and no exchange makes a
// system call. Blocks are caught there too, and the link's clock runs
// there on a count of its own: every reply is in before the link waits for
// it, so a wait that finds nothing moves the clock on by the wait instead
// of sleeping, and the real reply limit and quiet window hold without
// costing real time. After every step nothing may have
// been written past byte 510 and byte 511 must still be 0x0A; every
// recording, once closed, is read back with the log reader and must have
// no finding, with exactly one sample per realtime step that succeeded.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <vector>

#include "board/logger_main.h"
#include "card/logfile.h"
#include "frame.h"
#include "fuzz_check.h"
#include "line/link.h"
#include "line/triggerframe.h"
#include "record/capture.h"
#include "record/header.h"
#include "records_input.h"
#include "records_uncovered.h"

using namespace records_input;

namespace {

// --------------------------------------------------------------- the script
struct Script {
    std::span<const uint8_t> bytes;
    size_t pos = 0;

    [[nodiscard]] bool done() const { return pos >= bytes.size(); }
    uint8_t next() { return done() ? 0 : bytes[pos++]; }
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, bytes.size() - pos);
        const auto s = bytes.subspan(pos, n);
        pos += n;
        return s;
    }
};

Script script;

// ------------------------------------------------------------- the line
// What the ECU sent that the link has not read yet, in order, as a
// terminal's input queue holds it. Its room is kept from input to input.
std::vector<uint8_t> line;
size_t line_read; // how much of `line` the link has taken
bool ecu_gone;    // hung up: once the rest is read, a read gets 0

size_t line_waiting() {
    return line.size() - line_read;
}

// The ECU: every end flag of a request is answered at once, with the next
// reply of the script put on the line. A silent ECU is a hang-up here, so
// that the exchange ends at once; the wire always ends on an end flag, so
// no exchange waits for bytes that are not coming.
void answer_request() {
    if (ecu_gone) return;
    if (script.done()) {
        ecu_gone = true;
        return;
    }
    if (line_waiting() == 0) {
        line.clear();
        line_read = 0;
    }
    const uint8_t head = script.next();
    const size_t n = (static_cast<size_t>(head & 1) << 8) | script.next();
    const auto bytes = script.take(n);
    switch (static_cast<Reply>(head >> 6)) {
    case REPLY_GOOD:
        ecusim::append_frame(line, bytes);
        break;
    case REPLY_BAD_CHECK:
        ecusim::append_frame(line, bytes, static_cast<uint16_t>(0x0100 | head));
        break;
    case REPLY_RAW:
        line.insert(line.end(), bytes.begin(), bytes.end());
        line.push_back(HDLC_END);
        break;
    case REPLY_GOOD_TWICE:
        ecusim::append_frame(line, bytes);
        line.push_back(HDLC_END);
        break;
    }
}

// The line read as a pipe's read end with O_NONBLOCK: what is there, the
// end of the stream once the ECU hung up, else EAGAIN.
ssize_t line_read_fn(int fd, void* buf, size_t len) {
    FUZZ_CHECK(fd == fd1, "a read of descriptor %d", fd);
    const size_t n = std::min(len, line_waiting());
    if (n == 0) {
        if (ecu_gone) return 0;
        errno = EAGAIN;
        return -1;
    }
    std::memcpy(buf, line.data() + line_read, n);
    line_read += n;
    return static_cast<ssize_t>(n);
}

int line_bytes_waiting(int fd, int* count) {
    FUZZ_CHECK(fd == fd1, "FIONREAD on descriptor %d", fd);
    *count = static_cast<int>(line_waiting());
    return 0;
}

// No terminal: the line's input stays, as it would on a pipe or a socket
// (close_recording drops it between recordings, as tcflush would on a
// serial device).
int line_tcflush(int fd, int /*queue*/) {
    FUZZ_CHECK(fd == fd1, "tcflush on descriptor %d", fd);
    errno = ENOTTY;
    return -1;
}

// ------------------------------------------------------------- the clock
// The link's monotonic clock moves only by the waits it was spared, from
// the same instant for every input, so that an input replays the same. A
// wait with the reply already in returns at once as it would; one that
// finds nothing would only have run out, so it returns at once and the
// clock moves on by its length.
// It is kept as the link reads it, so that a reading costs no division.
constexpr timespec CLOCK_START = {1000, 0};
timespec clock_now;

int fake_clock_gettime(clockid_t clock, timespec* now) {
    FUZZ_CHECK(clock == CLOCK_MONOTONIC, "the link read clock %d", static_cast<int>(clock));
    // Field by field: a copy of the whole would be a checked memcpy.
    now->tv_sec = clock_now.tv_sec;
    now->tv_nsec = clock_now.tv_nsec;
    return 0;
}

// The line polled as the pipe's read end: readable while bytes wait, hung
// up once the ECU is gone.
int fake_poll(pollfd* fds, nfds_t n, int timeout_ms) {
    FUZZ_CHECK(n == 1 && fds[0].fd == fd1, "a poll of %d descriptors", static_cast<int>(n));
    FUZZ_CHECK(timeout_ms >= 0, "a wait without end");
    fds[0].revents =
        static_cast<short>((line_waiting() != 0 ? POLLIN : 0) | (ecu_gone ? POLLHUP : 0));
    if (fds[0].revents != 0) return 1;
    clock_now.tv_sec += timeout_ms / 1000;
    clock_now.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
    if (clock_now.tv_nsec >= 1000000000) {
        clock_now.tv_nsec -= 1000000000;
        ++clock_now.tv_sec;
    }
    return 0;
}

int fake_clock_nanosleep(clockid_t clock, int flags, const timespec* until, timespec* /*left*/) {
    FUZZ_CHECK(clock == CLOCK_MONOTONIC && flags == TIMER_ABSTIME, "a sleep on clock %d",
               static_cast<int>(clock));
    if (until->tv_sec > clock_now.tv_sec ||
        (until->tv_sec == clock_now.tv_sec && until->tv_nsec > clock_now.tv_nsec))
        clock_now = {until->tv_sec, until->tv_nsec};
    return 0;
}

ssize_t ecu_write(int fd, const void* buf, size_t len) {
    FUZZ_CHECK(fd == fd1, "a write to descriptor %d", fd);
    const auto* p = static_cast<const uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i)
        if (p[i] == HDLC_END) answer_request();
    return static_cast<ssize_t>(len);
}

// ------------------------------------------------------------- the recording
std::vector<uint8_t> file; // the blocks of the recording under way
off_t last_offset = -1;    // of the last block written, -1 for none yet
uint32_t samples_stored;   // realtime steps that succeeded
uint32_t pages_stored;     // page records at least written (full captures and single rows)
int32_t clock_ms;
time_t recording_time; // when the recording began, as the header says

ssize_t capture_pwrite(int fd, const void* buf, size_t len, off_t offset) {
    FUZZ_CHECK(fd == yurnlogfd && len == YURNLOG_BLOCK_SIZE, "pwrite of %zu bytes", len);
    FUZZ_CHECK(last_offset < 0 || offset == last_offset + static_cast<off_t>(len),
               "block at offset %lld after one at %lld", static_cast<long long>(offset),
               static_cast<long long>(last_offset));
    const auto* b = static_cast<const uint8_t*>(buf);
    FUZZ_CHECK(b[YURNLOG_BLOCK_SIZE - 1] == YURNLOG_BLOCK_END, "block written with byte 511 0x%02X",
               b[YURNLOG_BLOCK_SIZE - 1]);
    file.insert(file.end(), b, b + len);
    last_offset = offset;
    return static_cast<ssize_t>(len);
}

// No sync reaches a disk: the blocks never do.
int fake_sync(int) {
    return 0;
}

void check_block_buffer(const char* after) {
    const ptrdiff_t used = logblock_state.sp - yurnlog_sector;
    FUZZ_CHECK(used >= 0 && used <= static_cast<ptrdiff_t>(YURNLOG_BLOCK_LAST + 1),
               "after %s: cursor at byte %td", after, used);
    FUZZ_CHECK(yurnlog_sector[YURNLOG_BLOCK_SIZE - 1] == YURNLOG_BLOCK_END,
               "after %s: byte 511 is 0x%02X", after, yurnlog_sector[YURNLOG_BLOCK_SIZE - 1]);
}

bool trace_recordings; // FUZZ_RECORDS_TRACE is set

size_t recording_number; // of the recording under way, in its input

void verify_recording() {
    const RecordingRead s = read_recording(file, recording_number);
    FUZZ_CHECK(s.sound && s.warnings == 0,
               "%llu defects, %llu warnings in a recording of %zu blocks",
               static_cast<unsigned long long>(s.defects),
               static_cast<unsigned long long>(s.warnings), file.size() / YURNLOG_BLOCK_SIZE);
    FUZZ_CHECK(s.samples == samples_stored, "%llu samples read back, %u stored",
               static_cast<unsigned long long>(s.samples), samples_stored);
    if (trace_recordings)
        dprintf(STDERR_FILENO, "recording: %zu blocks, %llu samples, %llu page records\n",
                file.size() / YURNLOG_BLOCK_SIZE, static_cast<unsigned long long>(s.samples),
                static_cast<unsigned long long>(s.pages));
    FUZZ_CHECK(s.pages >= pages_stored, "%llu page records read back, at least %u stored",
               static_cast<unsigned long long>(s.pages), pages_stored);
}

// Every recording is on the same descriptor of /dev/null (the blocks are
// caught before they get there), which the logger's close leaves open.
int recording_fd = -1;
int line_fd = -1; // the line in memory's descriptor, the link's fd1 at every input
bool recording_open;

int recording_close(int fd) {
    FUZZ_CHECK(fd == recording_fd && recording_open, "a close of descriptor %d", fd);
    recording_open = false;
    return 0;
}

// Opens a recording with the header of whatever identity the ECU gave last.
void open_recording() {
    yurnlog_fill_hdr_fn_at(recording_time++);
    yurnlogfd = recording_fd;
    recording_open = true;
    file.clear();
    last_offset = -1;
    samples_stored = 0;
    pages_stored = 0;
    yurnlog_write_block();
    check_block_buffer("the header");
}

// The loop's way out of a recording: the pending block, the file, the link
// reset. Bytes the ECU sent that nobody read are flushed, as on a terminal.
void close_recording() {
    yurnlog_write_pending_close_log_go_IDLE();
    check_block_buffer("closing");
    FUZZ_CHECK(!recording_open, "the recording was left open");
    verify_recording();
    ++recording_number;
    line.clear();
    line_read = 0;
}

void reset_identity() {
    header_state.ecu_info = {};
    std::strcpy(header_state.ecu_info.serial_number, "A1B2C3");
    std::strcpy(header_state.ecu_info.compilation_time, "Jan  6 2014 10:00");
    std::strcpy(header_state.ecu_info.signature, "ecu firmware signature");
    std::memcpy(header_state.ecu_info.details_block + ECU_VERSION_OFFSET, "v3.4.11",
                ECU_VERSION_LEN);
    header_state.ecu_info.compile_options = 0x3F;
}

// Runs one step; false when it failed, which ends the recording as in the loop.
bool run_step(uint8_t step) {
    switch (static_cast<Step>(step % 4)) {
    case STEP_CONFIG:
        if (!yurnlog_getconfig_store()) return false;
        pages_stored += TF_SIPR_ROWS;
        return true;
    case STEP_PAGE:
        if (!yurnlog_getconfig_row_store(TF_SIPR_cmd[(step / 4) % TF_SIPR_ROWS])) return false;
        ++pages_stored;
        return true;
    case STEP_REALTIME:
        clock_ms += 45;
        capture_state.RT_timestamp_cnt = clock_ms;
        if (!yurnlog_getrealtime_store()) return false;
        ++samples_stored;
        return true;
    case STEP_RECORDING:
        close_recording();
        if (!TF_get_and_fill_ecudetails()) comm_init(); // as the next idle pass would
        open_recording();
        return true;
    }
    return true;
}

} // namespace

// The logger allocates nothing; the checking reader's buffers and the
// harness's are all that reach AddressSanitizer's quarantine, and at its
// default size the process grows past the fuzzer's 2 GB limit within
// minutes. Freed buffers are still caught for a while. For the same reason
// no allocation's call stack is kept: there is none of the logger's to
// name, and unwinding one for each of the harness's and libFuzzer's own
// took some 2 % of an input.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sys_calls.write = ecu_write;
    sys_calls.read = line_read_fn;
    sys_calls.bytes_waiting = line_bytes_waiting;
    sys_calls.tcflush = line_tcflush;
    sys_calls.pwrite = capture_pwrite;
    sys_calls.fdatasync = fake_sync;
    sys_calls.fsync = fake_sync;
    sys_calls.close = recording_close;
    sys_calls.clock_gettime = fake_clock_gettime;
    sys_calls.poll = fake_poll;
    sys_calls.clock_nanosleep = fake_clock_nanosleep;
    trace_recordings = std::getenv("FUZZ_RECORDS_TRACE") != nullptr;
    recording_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FUZZ_CHECK(recording_fd >= 0, "cannot open /dev/null");
    // The line's descriptor, only ever named to the seam: a descriptor of
    // its own, so that nothing else can be mistaken for it.
    line_fd = fcntl(recording_fd, F_DUPFD_CLOEXEC, 0);
    FUZZ_CHECK(line_fd >= 0, "cannot copy the descriptor of /dev/null");
    // The logger's console lines (retries, the card's troubles) go nowhere:
    // under fuzzing they come to hundreds of megabytes a minute, and tell
    // nothing that the checks do not. libFuzzer and the sanitizers print
    // on their own streams, and the checks on descriptor 2 itself.
    if (!trace_recordings) {
        FILE* nowhere = std::fopen("/dev/null", "w");
        FUZZ_CHECK(nowhere != nullptr, "cannot open /dev/null");
        stdout = nowhere;
        stderr = nowhere;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Each input from a freshly started logger's state, so that it replays
    // the same alone as after others; the seams set above are settings.
    logger_reset_all();
    fd1 = line_fd;
    line.clear();
    line_read = 0;
    ecu_gone = false;
    clock_now = CLOCK_START;
    script = Script{std::span(data, size)};
    // Room enough that neither buffer grows while the input runs: a reply
    // of n bytes takes n + 2 of the script and at most 2n + 6 on the wire
    // (every byte escaped, the check's two too, two end flags), and past its
    // header a recording's every block holds a record at least, each from a
    // reply.
    make_room(line, 3 * size);
    make_room(file, YURNLOG_BLOCK_SIZE * (size + 2));
    clock_ms = 0;
    recording_time = 1391400306; // a fixed instant, so that an input replays the same
    recording_number = 0;
    comm_init();
    reset_identity();
    open_recording();

    while (!script.done()) {
        const uint8_t step = script.next();
        const bool ok = run_step(step);
        check_block_buffer("a step");
        if (!ok) {
            close_recording();
            open_recording();
        }
    }
    close_recording();
    return 0;
}
