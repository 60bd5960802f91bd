// yurnlog_reader: the log reader fed an arbitrary file.
//
// The input is read from memory. A visitor that wants everything touches
// every byte the reader hands out and checks that each record lies inside
// its own block. A file it finds sound must be exactly its records and zero
// fill, so nothing was skipped in silence. Files of two blocks or more are
// then walked again in three parts, cut and summed up as the threads of a
// large file's walk are, which must come to the same summary as the walk in
// one. Every 64th input is also written to an anonymous in-memory file and
// read by path, the way `yurnlog` reads a log, on threads when it has two
// blocks or more: the same summary again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "yurnlog_reader.h"

using namespace yurnlog;

namespace {

class Everything : public Visitor {
  public:
    void on_header(const Header& h) override {
        for (const auto& v : h.values)
            if (v) sum += v->size();
    }
    void on_record(const Record& r) override {
        const uint64_t start = r.offset - r.block * BLOCK_SIZE;
        FUZZ_CHECK(r.offset >= r.block * BLOCK_SIZE && start < BLOCK_SIZE,
                   "record at %llu given to block %llu", static_cast<unsigned long long>(r.offset),
                   static_cast<unsigned long long>(r.block));
        FUZZ_CHECK(start + RECORD_FRAMING + r.length - 1 <= BLOCK_LAST,
                   "record at %llu of length %u runs past byte 510",
                   static_cast<unsigned long long>(r.offset), r.length);
        FUZZ_CHECK(r.data.size() == r.length, "data of %zu bytes for length %u", r.data.size(),
                   r.length);
        FUZZ_CHECK(r.payload.empty() ||
                       (r.payload.data() >= r.data.data() &&
                        r.payload.data() + r.payload.size() <= r.data.data() + r.data.size()),
                   "payload outside the record's data");
        for (uint8_t b : r.data) sum += b;
        ++records;
        if (r.block >= covered.size()) covered.resize(r.block + 1, 0);
        if (covered[r.block] != start) gap = true;
        covered[r.block] = start + RECORD_FRAMING + r.length;
    }
    void on_sample(const Sample& s) override {
        for (uint8_t b : s.bytes) sum += b;
        ++samples;
    }
    void on_finding(const Finding& f) override { sum += describe("fuzz", f).size(); }

    uint64_t sum = 0;
    uint64_t records = 0;
    uint64_t samples = 0;
    std::vector<uint64_t> covered; // per block, where its records handed out so far end
    bool gap = false;              // a record did not start where the one before it ended
};

// A file without findings is records back to back from the start of each
// data block, then zero fill: any other byte is one the reader passed over
// without a word.
void check_sound_file_is_covered(std::span<const uint8_t> file, const Everything& all) {
    FUZZ_CHECK(!all.gap, "a sound file whose records are not back to back");
    for (size_t block = 1; block < file.size() / BLOCK_SIZE; ++block) {
        const size_t end = block < all.covered.size() ? all.covered[block] : 0;
        const auto b = file.subspan(block * BLOCK_SIZE, BLOCK_SIZE);
        for (size_t i = end; i <= BLOCK_LAST; ++i)
            FUZZ_CHECK(b[i] == 0, "sound file: block %zu byte %zu is 0x%02X, past its records",
                       block, i, b[i]);
    }
}

class FindingsOnly : public Visitor {
  public:
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return false; }
};

void check_same(const Summary& one, const Summary& many) {
    FUZZ_CHECK(one.io_error == many.io_error, "io errors differ");
    FUZZ_CHECK(one.not_a_log == many.not_a_log, "not_a_log differs");
    FUZZ_CHECK(one.defects == many.defects && one.warnings == many.warnings,
               "findings: %llu defects, %llu warnings on one thread; %llu, %llu on several",
               static_cast<unsigned long long>(one.defects),
               static_cast<unsigned long long>(one.warnings),
               static_cast<unsigned long long>(many.defects),
               static_cast<unsigned long long>(many.warnings));
    if (one.not_a_log) return; // the walk stopped at block 0 either way
    FUZZ_CHECK(one.file_size == many.file_size && one.blocks == many.blocks, "sizes differ");
    FUZZ_CHECK(one.records == many.records, "record counts differ");
    FUZZ_CHECK(one.samples == many.samples && one.samples_lost == many.samples_lost,
               "sample counts differ");
    FUZZ_CHECK(one.blocks_cut == many.blocks_cut, "blocks cut differ");
    if (one.samples > 0)
        FUZZ_CHECK(one.sample_min == many.sample_min && one.sample_max == many.sample_max &&
                       one.first_ms == many.first_ms && one.last_ms == many.last_ms,
                   "sample ranges differ");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    Everything all;
    const Summary one = read_log_bytes(bytes, all, 1);
    FUZZ_CHECK(one.readable(), "%s", one.io_error.c_str());
    FUZZ_CHECK(one.file_size == size, "file size %llu for %zu bytes",
               static_cast<unsigned long long>(one.file_size), size);
    FUZZ_CHECK(one.samples == all.samples, "summary counts %llu samples, visitor saw %llu",
               static_cast<unsigned long long>(one.samples),
               static_cast<unsigned long long>(all.samples));
    if (one.sound()) check_sound_file_is_covered(bytes, all);
    if (size >= 2 * BLOCK_SIZE) {
        FindingsOnly findings;
        check_same(one, read_log_bytes(bytes, findings, 3));
    }
    // Now and then the file as `yurnlog` reads it: from a descriptor, on
    // threads. Every input would spend the run on thread start-ups.
    static unsigned inputs = 0;
    if (++inputs % 64 == 0) {
        static const int fd = memfd_create("fuzz.yurnlog", MFD_CLOEXEC);
        static const std::string path = "/proc/self/fd/" + std::to_string(fd);
        FUZZ_CHECK(fd >= 0, "memfd_create failed");
        FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size),
                   "cannot write the input file");
        FindingsOnly findings;
        check_same(one, read_log(path, findings, size >= 2 * BLOCK_SIZE ? 3 : 1));
    }
    return 0;
}
