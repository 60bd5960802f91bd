// Child processes, polling and the scene of a system test (see
// system_support.h).
#include "system_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace systest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a condition is looked at: short against every deadline, long
// enough not to steal the children's CPU.
constexpr std::chrono::milliseconds POLL_STEP{5};

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (cond()) return true;
        if (Clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(POLL_STEP);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ----------------------------------------------------------------- Process

// fork and exec rather than posix_spawn, for the one thing spawn cannot do:
// a child that dies with the test, should the test itself be killed (a
// timeout), instead of a logger left running for good. Between fork and
// exec only async-signal-safe calls; everything else is made ready before.
Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& out, const std::string& err) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        const int in_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(127);
        for (const int fd : {in_fd, out_fd, err_fd})
            if (fd > 2) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
}

Process::~Process() {
    if (running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

bool Process::running() {
    if (pid_ <= 0 || code_) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

void Process::send(int sig) const {
    if (pid_ > 0 && !code_) kill(pid_, sig);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    wait_until([this] { return !running(); }, limit);
    return code_;
}

RunResult run(const std::vector<std::string>& argv, const std::string& scratch_dir) {
    static int runs = 0;
    const std::string base = scratch_dir + "/run" + std::to_string(++runs);
    RunResult res;
    {
        Process p(argv, "", base + ".out", base + ".err");
        res.code = p.wait_exit().value_or(-1);
    }
    res.out = read_file(base + ".out");
    res.err = read_file(base + ".err");
    fs::remove(base + ".out");
    fs::remove(base + ".err");
    return res;
}

// ------------------------------------------------------------ file content

uint32_t Sample::seq() const {
    if (bytes.size() < 4) return UINT32_MAX;
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

long long stat_number(const std::string& json, const std::string& key) {
    const std::string quoted = "\"" + key + "\": ";
    const size_t at = json.find(quoted);
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in the stats");
    const char* p = json.c_str() + at + quoted.size();
    if (std::strncmp(p, "null", 4) == 0) return -1;
    return std::strtoll(p, nullptr, 10);
}

static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

static std::vector<Sample> parse_csv(const std::string& csv) {
    std::vector<Sample> samples;
    const std::vector<std::string> rows = split(csv, '\n');
    for (size_t i = 1; i < rows.size(); ++i) { // row 0 names the columns
        const std::vector<std::string> cells = split(rows[i], ',');
        if (cells.empty()) continue;
        Sample s;
        s.timestamp_ms = std::stoll(cells[0]);
        for (size_t c = 1; c < cells.size() && !cells[c].empty(); ++c)
            s.bytes.push_back(static_cast<uint8_t>(std::stoi(cells[c])));
        samples.push_back(std::move(s));
    }
    return samples;
}

// A dump row: "%6u %10u  %-28s %6u  %-5s" and then the bytes after the
// length byte in hex; the record column starts at 19 and is 28 wide.
static std::vector<PageRecord> parse_dump_pages(const std::string& dump) {
    constexpr size_t RECORD_COL = 19, RECORD_WIDTH = 28;
    std::vector<PageRecord> pages;
    for (const std::string& line : split(dump, '\n')) {
        if (line.size() < RECORD_COL + RECORD_WIDTH) continue;
        const std::string record = line.substr(RECORD_COL, RECORD_WIDTH);
        const bool eeprom = record.rfind("EEPROM page", 0) == 0;
        if (!eeprom && record.rfind("config page", 0) != 0) continue;
        std::istringstream rest(line.substr(RECORD_COL + RECORD_WIDTH));
        unsigned length = 0;
        std::string check, hex;
        rest >> length >> check;
        std::vector<uint8_t> bytes;
        while (rest >> hex) bytes.push_back(static_cast<uint8_t>(std::stoi(hex, nullptr, 16)));
        PageRecord p;
        p.eeprom = eeprom;
        const bool indexed = eeprom || record.find("index") != std::string::npos;
        if (indexed && !bytes.empty()) {
            p.index = bytes[0];
            bytes.erase(bytes.begin());
        }
        p.data = std::move(bytes);
        pages.push_back(std::move(p));
    }
    return pages;
}

// The pages in the order the logger asks for them, with the simulated ECU's
// default sizes; its EEPROM page 12 comes last.
struct PageSpec {
    int page;
    size_t size;
    int index; // 0: recorded without one
    bool eeprom = false;
};
constexpr PageSpec PAGE_ORDER[] = {
    {1, 128, 10}, {10, 64, 5},   {8, 160, 6},  {14, 32, 3}, {0, 250, 0},
    {2, 96, 12},  {4, 200, 13},  {15, 48, 11}, {3, 250, 0}, {12, 80, 14},
    {13, 16, 18}, {17, 112, 15}, {6, 240, 20}, {7, 24, 21}, {12, 64, 30, true},
};

void expect_ecusim_pages(const std::vector<PageRecord>& pages, size_t count) {
    ASSERT_EQ(pages.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const PageSpec& row = PAGE_ORDER[i];
        const PageRecord& got = pages[i];
        // Byte 0 is the page, byte 1 its size (0xEE on the EEPROM page), and
        // then a count on from there.
        const unsigned second = row.eeprom ? 0xEE : row.size % 256;
        std::vector<uint8_t> want(row.size);
        for (size_t b = 0; b < want.size(); ++b)
            want[b] = static_cast<uint8_t>(b == 0 ? row.page : b == 1 ? second : (second + b));
        EXPECT_EQ(got.eeprom, row.eeprom) << "record " << i;
        EXPECT_EQ(got.index, row.index) << "record " << i << ", page " << row.page;
        EXPECT_EQ(got.data, want) << "record " << i << ", page " << row.page;
    }
}

void expect_ecusim_samples(const std::vector<Sample>& samples, uint32_t first) {
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& s = samples[i];
        const uint32_t seq = first + static_cast<uint32_t>(i);
        ASSERT_EQ(s.seq(), seq) << "sample " << i << " of " << samples.size();
        ASSERT_GE(s.bytes.size(), 18U) << "sample " << seq;
        EXPECT_EQ(s.bytes[11], seq % 256) << "sample " << seq;
        EXPECT_EQ(s.bytes[12] << 8 | s.bytes[13], seq * 64 % 65536) << "sample " << seq;
        for (size_t b = 17; b < s.bytes.size(); ++b)
            ASSERT_EQ(s.bytes[b], (seq + b) % 256) << "sample " << seq << " byte " << b;
        if (i > 0) {
            EXPECT_GE(s.timestamp_ms, samples[i - 1].timestamp_ms) << "sample " << seq;
        }
    }
}

// ------------------------------------------------------------- SystemTest

void SystemTest::SetUp() {
    std::string templ = (fs::temp_directory_path() / "pellomar-system-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    root_ = templ;
    work_ = root_ + "/work";
    aux_ = root_ + "/aux";
    fs::create_directory(work_);
    fs::create_directory(aux_);
}

void SystemTest::TearDown() {
    logger_.reset();
    ecusim_.reset();
    if (HasFailure()) {
        std::cerr << "--- Pellomar stdout:\n"
                  << logger_out() << "--- Pellomar stderr:\n"
                  << logger_err() << "--- files: ";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(work_, ec))
            std::cerr << e.path().filename() << ' ';
        std::cerr << '\n';
    }
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string SystemTest::start_ecusim(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ECUSIM_BIN, "--link", link(), "--stats", aux_ + "/ecusim.json"};
    argv.insert(argv.end(), args.begin(), args.end());
    ecusim_ = std::make_unique<Process>(argv, aux_, aux_ + "/ecusim.out", aux_ + "/ecusim.err");
    std::string device;
    const bool up = wait_until([&] {
        const std::string out = ecusim_devices();
        const size_t nl = out.find('\n');
        if (nl == std::string::npos) return !ecusim_->running();
        device = out.substr(0, nl);
        return true;
    });
    // Nothing in the test can go on without it.
    if (!up || device.empty()) throw std::runtime_error("ecusim gave no device: " + ecusim_trace());
    return device;
}

std::string SystemTest::stop_ecusim() {
    ecusim_->send(SIGTERM);
    EXPECT_EQ(ecusim_->wait_exit(), 0) << ecusim_trace();
    return read_file(aux_ + "/ecusim.json");
}

std::string SystemTest::ecusim_trace() const {
    return read_file(aux_ + "/ecusim.err");
}

std::string SystemTest::ecusim_devices() const {
    return read_file(aux_ + "/ecusim.out");
}

::testing::AssertionResult SystemTest::trace_shows(const std::string& text,
                                                   const std::string& after) const {
    std::string trace;
    const bool seen = wait_until([&] {
        trace = ecusim_trace();
        const size_t from = after.empty() ? 0 : trace.find(after);
        return from != std::string::npos && trace.find(text, from) != std::string::npos;
    });
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "ecusim never traced \"" << text << "\" after \"" << after << "\"; its trace ends:\n"
           << trace.substr(trace.size() - std::min<size_t>(trace.size(), 2000));
}

::testing::AssertionResult SystemTest::wait_idle_after_silence(int n) const {
    return trace_shows("rx serial (03 F2): silence, no reply",
                       "silence after sample " + std::to_string(n) + "\n");
}

void SystemTest::start_logger(const std::string& device) {
    logger_ = std::make_unique<Process>(std::vector<std::string>{PELLOMAR_BIN, device}, work_,
                                        aux_ + "/pellomar.out", aux_ + "/pellomar.err");
}

void SystemTest::start_logger_with_standard_descriptors_closed(const std::string& device) {
    logger_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c",
                                                                 "exec \"$0\" \"$1\" <&- >&- 2>&-",
                                                                 PELLOMAR_BIN, device},
                                        work_, aux_ + "/pellomar.out", aux_ + "/pellomar.err");
}

void SystemTest::stop_logger() {
    ASSERT_TRUE(logger_);
    ASSERT_TRUE(logger_->running()) << "the logger ended by itself";
    logger_->send(SIGTERM);
    EXPECT_EQ(logger_->wait_exit(), 0) << "exit status after SIGTERM";
}

std::string SystemTest::logger_out() const {
    return read_file(aux_ + "/pellomar.out");
}

std::string SystemTest::logger_err() const {
    return read_file(aux_ + "/pellomar.err");
}

std::vector<std::string> SystemTest::logs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(work_)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 8 && name.ends_with(".yurnlog")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> SystemTest::recordings() const {
    static const std::regex creating("creating yurnlog ([^\n]*)\n\r");
    const std::string out = logger_out();
    std::vector<std::string> names;
    for (std::sregex_iterator m(out.begin(), out.end(), creating), end; m != end; ++m)
        names.push_back((*m)[1]);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, logs()) << "the files and the creation messages differ";
    return names;
}

LogFile SystemTest::inspect(const std::string& name) const {
    LogFile log;
    log.name = name;
    const std::string path = work_ + "/" + name;
    log.bytes = read_file(path);
    const RunResult verify = run({YURNLOG_BIN, "verify", path}, aux_);
    EXPECT_EQ(verify.code, 0) << name << ":\n" << verify.out << verify.err;
    const RunResult dump = run({YURNLOG_BIN, "dump", path}, aux_);
    EXPECT_EQ(dump.code, 0) << name << ":\n" << dump.err;
    log.pages = parse_dump_pages(dump.out);
    const std::string csv_path = aux_ + "/samples.csv";
    const RunResult csv = run({YURNLOG_BIN, "csv", "--out", csv_path, path}, aux_);
    EXPECT_EQ(csv.code, 0) << name << ":\n" << csv.err;
    log.samples = parse_csv(read_file(csv_path));
    const std::string header = log.bytes.substr(0, std::min<size_t>(512, log.bytes.size()));
    log.header_lines = split(header.substr(0, header.find('\0')), '\n');
    return log;
}

} // namespace systest
