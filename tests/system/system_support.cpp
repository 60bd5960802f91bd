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

#include "content.h"
#include "line/tf_commands.h"
#include "pellomar_test_launcher.h"

namespace systest {

namespace fs = std::filesystem;

// A command run to its end, its output through pipes.
static RunResult run(const std::vector<std::string>& argv) {
    return pt::run(argv);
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

using pt::split;

static std::vector<Sample> parse_csv(const std::string& csv) {
    std::vector<Sample> samples;
    for (pt::CsvSample& row : pt::parse_samples_csv(csv)) samples.push_back({std::move(row)});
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

// The pages in the order the logger asks for them (its page table), with
// the simulated ECU's default sizes; its EEPROM page 12 comes last.
void expect_ecusim_pages(const std::vector<PageRecord>& pages, size_t count) {
    ASSERT_EQ(pages.size(), count);
    for (size_t i = 0; i < count; ++i) {
        const TF_SIPR_row& row = TF_SIPR_cmd[i];
        const bool eeprom = row.page == TF_SIPR_EEPROM_PAGE;
        const unsigned page = eeprom ? TF_EEPROM_PAGE_NUMBER : row.page;
        const size_t size = eeprom ? ecusim::EEPROM_PAGE_SIZE : ecusim::default_page_size(row.page);
        const PageRecord& got = pages[i];
        // Byte 0 is the page, byte 1 its size (0xEE on the EEPROM page), and
        // then a count on from there.
        const unsigned second = eeprom ? 0xEE : size % 256;
        std::vector<uint8_t> want(size);
        for (size_t b = 0; b < want.size(); ++b)
            want[b] = static_cast<uint8_t>(b == 0 ? page : b == 1 ? second : (second + b));
        EXPECT_EQ(got.eeprom, eeprom) << "record " << i;
        EXPECT_EQ(got.index, row.index) << "record " << i << ", page " << page;
        EXPECT_EQ(got.data, want) << "record " << i << ", page " << page;
    }
}

void expect_ecusim_recording(const LogFile& log, size_t samples, uint32_t first) {
    expect_ecusim_pages(log.pages, 15);
    EXPECT_EQ(log.samples.size(), samples);
    expect_ecusim_samples(log.samples, first);
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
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
    ecusim_ = std::make_unique<pt::Process>(
        argv, pt::ProcessOptions().in(aux_).output_to(aux_ + "/ecusim.out", aux_ + "/ecusim.err"));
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

void SystemTest::start_logger(const std::string& device, const std::vector<std::string>& options,
                              rlim_t fsize_limit) {
    std::vector<std::string> argv{PELLOMAR_BIN};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(device);
    logger_ = std::make_unique<pt::Process>(
        argv, pt::ProcessOptions()
                  .in(work_)
                  .output_to(logger_out_path(), aux_ + "/pellomar.err")
                  .file_size_limit(fsize_limit));
}

pid_t SystemTest::logger_pid() const {
    return logger_ ? logger_->pid() : -1;
}

void SystemTest::kill_logger() {
    ASSERT_TRUE(logger_);
    logger_->send(SIGKILL);
    EXPECT_EQ(logger_->wait_exit(), 128 + SIGKILL);
}

void SystemTest::start_logger_with_standard_descriptors_closed(const std::string& device) {
    start_logger_through({"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"}, device);
}

void SystemTest::start_logger_through(const std::vector<std::string>& wrapper,
                                      const std::string& device) {
    logger_ = std::make_unique<pt::Process>(
        pt::through(wrapper, {PELLOMAR_BIN, device}),
        pt::ProcessOptions().in(work_).output_to(logger_out_path(), aux_ + "/pellomar.err"));
}

std::string SystemTest::logger_out_path() const {
    return aux_ + "/pellomar.out";
}

void SystemTest::stop_logger() {
    ASSERT_TRUE(logger_);
    ASSERT_TRUE(logger_->running()) << "the logger ended by itself";
    logger_->send(SIGTERM);
    EXPECT_EQ(logger_->wait_exit(), 0) << "exit status after SIGTERM";
}

std::string SystemTest::logger_out() const {
    return read_file(logger_out_path());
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
    const RunResult verify = run({YURNLOG_BIN, "verify", path});
    EXPECT_EQ(verify.status, 0) << name << ":\n" << verify.out << verify.err;
    const RunResult dump = run({YURNLOG_BIN, "dump", path});
    EXPECT_EQ(dump.status, 0) << name << ":\n" << dump.err;
    log.pages = parse_dump_pages(dump.out);
    const std::string csv_path = aux_ + "/samples.csv";
    const RunResult csv = run({YURNLOG_BIN, "csv", "--out", csv_path, path});
    EXPECT_EQ(csv.status, 0) << name << ":\n" << csv.err;
    log.samples = parse_csv(read_file(csv_path));
    const std::string header = log.bytes.substr(0, std::min<size_t>(512, log.bytes.size()));
    log.header_lines = split(header.substr(0, header.find('\0')), '\n');
    return log;
}

} // namespace systest
