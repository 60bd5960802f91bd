// yurnlog_reader: where the block walk gets its blocks, and how a large
// file is shared among threads. A file is walked through one buffer of fixed
// size (one per thread when it is walked in parts), so memory stays the same
// whatever its length; blocks are checked where they lie in the buffer.
#include "yurnlog_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "block_walker.h"

namespace yurnlog {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// 256 blocks a read: few enough system calls that the walk, not the
// reading, sets the pace on a warm cache.
constexpr std::size_t READ_SIZE = 256 * BLOCK_SIZE;

// Page-aligned: the kernel's copy into a misaligned buffer is several times
// slower than cat's.
struct alignas(4096) ReadBuffer {
    std::array<uint8_t, READ_SIZE> bytes;
};

// Walks the blocks from `first` on, up to block `last` when given, else to
// the end of the file and through a last block cut short. Reads with read()
// from the current position, or with pread() when `positional`, so that
// several walks can share one descriptor. Returns the bytes read, or
// nothing when the walk stopped: the file is not a log, or a read failed
// (summary.io_error).
std::optional<uint64_t> walk_blocks(int fd, bool positional, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker,
                                    Summary& summary) {
    const auto storage = std::make_unique_for_overwrite<ReadBuffer>();
    uint8_t* const buf = storage->bytes.data();
    uint64_t offset = first * BLOCK_SIZE;
    uint64_t block = first;
    std::size_t have = 0;
    for (;;) {
        std::size_t want = READ_SIZE - have;
        if (last) want = std::min<uint64_t>(want, *last * BLOCK_SIZE - offset);
        if (want == 0) break;
        const ssize_t n = positional ? ::pread(fd, buf + have, want, static_cast<off_t>(offset))
                                     : ::read(fd, buf + have, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            summary.io_error =
                format("read error at offset %" PRIu64 ": %s", offset, std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        offset += static_cast<uint64_t>(n);
        have += static_cast<std::size_t>(n);
        const std::size_t whole = have / BLOCK_SIZE;
        if (!walker.blocks(buf, block, whole)) return std::nullopt;
        block += whole;
        const std::size_t pos = whole * BLOCK_SIZE;
        have -= pos;
        if (have > 0 && pos > 0) std::memmove(buf, buf + pos, have);
    }
    if (have > 0 && !walker.block(buf, block, have)) return std::nullopt;
    return offset - first * BLOCK_SIZE;
}

// Walks the n bytes at p as blocks from block `block` on, the last one cut
// short when n is not a whole number of blocks. false when the walk stopped.
bool walk_span(const uint8_t* p, uint64_t n, uint64_t block, BlockWalker& walker) {
    const uint64_t whole = n / BLOCK_SIZE;
    if (!walker.blocks(p, block, whole)) return false;
    const uint64_t offset = whole * BLOCK_SIZE;
    return offset == n || walker.block(p + offset, block + whole, n - offset);
}

// The same walk over bytes in memory (see read_log_bytes).
std::optional<uint64_t> walk_memory(std::span<const uint8_t> bytes, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker) {
    const uint64_t size = bytes.size();
    const uint64_t begin = std::min<uint64_t>(first * BLOCK_SIZE, size);
    const uint64_t end = last ? std::min<uint64_t>(*last * BLOCK_SIZE, size) : size;
    if (!walk_span(bytes.data() + begin, end - begin, first, walker)) return std::nullopt;
    return end - begin;
}

// A regular file's whole blocks are walked where the page cache holds them,
// mapped a window at a time: a read() would first copy every byte, and that
// copy alone costs as much as cat. A window's pages are mapped in by the
// faults of the walk itself: a fault maps the whole folio the page cache
// holds the page in (hundreds of pages, where the file system keeps large
// folios: some 800 faults for 400 MB), where MAP_POPULATE maps them a page
// at a time and cost three times as long as all those faults. The window is
// unmapped before the next is mapped, so memory stays the same whatever the
// file's length.
constexpr uint64_t WINDOW_SIZE = uint64_t{8} << 20;
static_assert(WINDOW_SIZE % BLOCK_SIZE == 0);

// A file cut shorter while it is mapped (another program truncating it)
// raises SIGBUS at the first page that is gone, in whichever thread walks
// there. Nothing of the walk can be trusted after that, so the program ends
// as it does when a file cannot be read: a line that names the file, and
// exit status 2, rather than a crash. The line is made ready where the
// handler can reach it without allocating, and written in one write by the
// first thread to meet the cut alone; the others wait for the end.
constexpr std::string_view cut_head = "yurnlog: ";
constexpr std::string_view cut_tail = ": the file was cut shorter while it was read\n";
char cut_line[cut_head.size() + 4096 + cut_tail.size()];
std::size_t cut_line_len;
std::atomic_flag cut_told = ATOMIC_FLAG_INIT;

extern "C" void on_mapped_file_cut(int /*sig*/) {
    if (cut_told.test_and_set()) {
        for (;;) ::pause();
    }
    (void)!::write(STDERR_FILENO, cut_line, cut_line_len);
    ::_exit(2);
}

void guard_mapped_file(const std::string& path) {
    const std::size_t n = std::min<std::size_t>(path.size(), 4096);
    char* p = std::copy(cut_head.begin(), cut_head.end(), cut_line);
    p = std::copy_n(path.data(), n, p);
    p = std::copy(cut_tail.begin(), cut_tail.end(), p);
    cut_line_len = static_cast<std::size_t>(p - cut_line);
    static const bool installed = [] {
        struct sigaction act {};
        act.sa_handler = on_mapped_file_cut;
        sigemptyset(&act.sa_mask);
        return ::sigaction(SIGBUS, &act, nullptr) == 0;
    }();
    (void)installed;
}

// Walks the blocks from `first` on, as walk_blocks does (pread() when
// `positional`), the whole blocks among the file's first `size` bytes
// through mapped windows; what lies past them (a block cut short, bytes
// written since), and any window that cannot be mapped, through reads. A
// file cut shorter while it is mapped ends the program (guard_mapped_file).
std::optional<uint64_t> walk_mapped(int fd, uint64_t size, bool positional, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker,
                                    Summary& summary) {
    static const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t whole = size / BLOCK_SIZE;
    const uint64_t end = last ? std::min(*last, whole) : whole;
    uint64_t block = first;
    while (block < end) {
        const uint64_t offset = block * BLOCK_SIZE;
        const uint64_t base = offset - offset % page;
        const uint64_t length = std::min((end - block) * BLOCK_SIZE, WINDOW_SIZE);
        const std::size_t mapped = offset - base + length;
        void* const m =
            ::mmap(nullptr, mapped, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(base));
        if (m == MAP_FAILED) break;
        ::madvise(m, mapped, MADV_SEQUENTIAL);
        const bool on =
            walk_span(static_cast<const uint8_t*>(m) + (offset - base), length, block, walker);
        ::munmap(m, mapped);
        if (!on) return std::nullopt;
        block += length / BLOCK_SIZE;
    }
    if (last && block >= *last) return (block - first) * BLOCK_SIZE;
    if (!positional && ::lseek(fd, static_cast<off_t>(block * BLOCK_SIZE), SEEK_SET) < 0)
        positional = true;
    const auto rest = walk_blocks(fd, positional, block, last, walker, summary);
    if (!rest) return std::nullopt;
    return (block - first) * BLOCK_SIZE + *rest;
}

// Where a walk reads its blocks: a descriptor (with pread() when
// `positional`, so that several walks can share it), or bytes in memory.
struct Source {
    int fd = -1;
    std::span<const uint8_t> bytes;
    bool regular = false; // a regular file of `size` bytes when it was opened
    uint64_t size = 0;
};

std::optional<uint64_t> walk_source(const Source& source, bool positional, uint64_t first,
                                    std::optional<uint64_t> last, BlockWalker& walker,
                                    Summary& summary) {
    if (source.fd < 0) return walk_memory(source.bytes, first, last, walker);
    if (source.regular)
        return walk_mapped(source.fd, source.size, positional, first, last, walker, summary);
    return walk_blocks(source.fd, positional, first, last, walker, summary);
}

// A visitor for one part of a file walked on its own thread: keeps the
// findings to hand on in order once every part is done.
class KeptFindings : public Visitor {
  public:
    [[nodiscard]] bool wants_records() const override { return false; }
    [[nodiscard]] bool wants_samples() const override { return false; }
    void on_finding(const Finding& f) override {
        if (kept.size() < FINDINGS_KEPT) kept.push_back(f);
    }
    std::vector<Finding> kept;
};

// Adds a later part of the file to the summary of the parts before it.
void merge(Summary& into, const Summary& part) {
    if (into.io_error.empty()) into.io_error = part.io_error;
    for (std::size_t t = 0; t < RECORD_TYPES; ++t) into.records[t] += part.records[t];
    if (part.samples > 0) {
        if (into.samples == 0) {
            into.sample_min = part.sample_min;
            into.sample_max = part.sample_max;
            into.first_ms = part.first_ms;
            into.first_offset = part.first_offset;
        }
        into.sample_min = std::min(into.sample_min, part.sample_min);
        into.sample_max = std::max(into.sample_max, part.sample_max);
        into.last_ms = part.last_ms;
    }
    into.samples += part.samples;
    into.samples_lost += part.samples_lost;
    into.blocks_cut += part.blocks_cut;
    if (part.cut_block) into.cut_block = part.cut_block;
    into.defects += part.defects;
    into.warnings += part.warnings;
}

// Blocks are independent of each other past the header, so a large file is
// cut into one run of blocks per thread. The parts' findings reach the
// visitor in file order once all are walked. Without `on_threads` the parts
// are walked one after another, the same way.
void walk_parts(const Source& source, uint64_t size, unsigned threads, Visitor& visitor,
                Summary& summary, bool on_threads) {
    BlockWalker header(visitor, summary);
    summary.file_size = size;
    if (!walk_source(source, true, 0, 1, header, summary)) return;
    const uint64_t whole = size / BLOCK_SIZE;
    struct Part {
        Summary summary;
        KeptFindings findings;
        uint64_t bytes = 0;
    };
    std::vector<Part> parts(threads);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i) {
        const uint64_t first = 1 + (whole - 1) * i / threads;
        const std::optional<uint64_t> last =
            i + 1 < threads ? std::optional(1 + (whole - 1) * (i + 1) / threads) : std::nullopt;
        auto walk = [&source, first, last, &part = parts[i]] {
            BlockWalker walker(part.findings, part.summary);
            part.bytes = walk_source(source, true, first, last, walker, part.summary).value_or(0);
        };
        if (on_threads)
            workers.emplace_back(walk);
        else
            walk();
    }
    for (auto& w : workers) w.join();
    summary.file_size = BLOCK_SIZE;
    for (const Part& part : parts) {
        // Where one part ends and the next begins, the parts' walks could
        // not see time go back.
        const bool back = summary.samples > 0 && part.summary.samples > 0 &&
                          clock_step(summary.last_ms, part.summary.first_ms) < 0;
        if (back) {
            ++summary.warnings;
            visitor.on_finding(
                time_back(part.summary.first_offset, summary.last_ms, part.summary.first_ms));
        }
        merge(summary, part.summary);
        summary.file_size += part.bytes;
        for (const Finding& f : part.findings.kept) visitor.on_finding(f);
    }
    summary.blocks = summary.file_size / BLOCK_SIZE;
    header.file_end();
}

// The cores this process may run on (taskset, a cgroup's cpuset), which
// may be fewer than the machine has.
unsigned cores_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

// A walk on several threads pays off for files of many megabytes whose
// records nobody wants one by one.
unsigned threads_for(const Visitor& visitor, uint64_t size, bool regular, unsigned asked) {
    static constexpr uint64_t bytes_per_thread = 8U << 20;
    static constexpr unsigned max_threads = 8;
    if (visitor.wants_records() || visitor.wants_samples() || !regular) return 1;
    if (size < 2 * BLOCK_SIZE) return 1;
    if (asked > 0) return asked;
    const unsigned cores = std::clamp(cores_allowed(), 1U, max_threads);
    return static_cast<unsigned>(std::clamp<uint64_t>(size / bytes_per_thread, 1, cores));
}

} // namespace

namespace {

// The single walk's summary, from the bytes it went through.
void sum_up_walk(BlockWalker& walker, Summary& summary, uint64_t bytes) {
    summary.file_size = bytes;
    summary.blocks = bytes / BLOCK_SIZE;
    if (summary.file_size == 0) {
        summary.not_a_log = true;
        walker.file_defect("empty file (0 bytes): not a yurnlog file");
    }
    walker.file_end();
}

} // namespace

Summary read_log(const std::string& path, Visitor& visitor, unsigned threads) {
    Summary summary;
    const Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        summary.io_error = format("cannot open: %s", std::strerror(errno));
        return summary;
    }
    struct stat st {};
    if (::fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        summary.io_error = "cannot read: is a directory";
        return summary;
    }
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (S_ISREG(st.st_mode)) guard_mapped_file(path);

    const auto size = static_cast<uint64_t>(st.st_size);
    const unsigned n = threads_for(visitor, size, S_ISREG(st.st_mode), threads);
    const Source source{
        .fd = in.fd, .bytes = {}, .regular = S_ISREG(st.st_mode) != 0, .size = size};
    if (n > 1) {
        walk_parts(source, size, n, visitor, summary, true);
        return summary;
    }
    BlockWalker walker(visitor, summary);
    const auto bytes = walk_source(source, false, 0, std::nullopt, walker, summary);
    if (!bytes) {
        if (S_ISREG(st.st_mode)) summary.file_size = size;
        return summary;
    }
    sum_up_walk(walker, summary, *bytes);
    return summary;
}

Summary read_log_bytes(std::span<const uint8_t> bytes, Visitor& visitor, unsigned parts) {
    Summary summary;
    const Source source{.fd = -1, .bytes = bytes};
    const unsigned n = threads_for(visitor, bytes.size(), true, parts);
    if (n > 1) {
        walk_parts(source, bytes.size(), n, visitor, summary, false);
        return summary;
    }
    BlockWalker walker(visitor, summary);
    const auto walked = walk_memory(bytes, 0, std::nullopt, walker);
    if (!walked) {
        summary.file_size = bytes.size();
        return summary;
    }
    sum_up_walk(walker, summary, *walked);
    return summary;
}

} // namespace yurnlog
