// What the system tests share (beyond the test-support library's child
// processes, polling and file reads): the scene of one test (a
// fresh folder, the simulated ECU, the logger working in a folder of its
// own, and the log inspector's view of every file the logger made).
//
// The logger's standard output is line-buffered, its stderr unbuffered:
// each line is in its file once it has been printed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "csv.h"
#include "files.h"
#include "process.h"

namespace systest {

using pt::DEADLINE;
using pt::read_file;
using pt::RunResult;
using pt::wait_until;

struct Sample : pt::CsvSample {
    // Bytes 0 to 3: the simulated ECU's sequence number, big-endian.
    uint32_t seq() const;
};

struct PageRecord {
    bool eeprom = false;
    int index = 0;             // 0 for the pages recorded without one
    std::vector<uint8_t> data; // the page's bytes, after the index
};

// One log file as the inspector sees it.
struct LogFile {
    std::string name;
    std::string bytes;
    std::vector<std::string> header_lines;
    std::vector<PageRecord> pages;
    std::vector<Sample> samples;
};

// Counters the simulated ECU writes at its end; -1 for null.
long long stat_number(const std::string& json, const std::string& key);

class SystemTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    const std::string& work() const { return work_; }
    const std::string& root() const { return root_; }
    // The symbolic link that the simulated ECU keeps pointing at its device.
    std::string link() const { return aux_ + "/tty"; }

    // Starts ecusim with --link and --stats added; returns its first device
    // path once it has printed it, and throws (failing the test) when it
    // does not.
    std::string start_ecusim(const std::vector<std::string>& args);
    // Ends ecusim with SIGTERM; returns its stats.
    std::string stop_ecusim();
    std::string ecusim_trace() const;
    std::string ecusim_devices() const;
    // Waits until the trace holds text after the first line holding `after`.
    ::testing::AssertionResult trace_shows(const std::string& text,
                                           const std::string& after = "") const;
    // The logger went back to waiting once the ECU fell silent for good after
    // sample n (its identity query met the silence).
    ::testing::AssertionResult wait_idle_after_silence(int n) const;

    void start_logger(const std::string& device, const std::vector<std::string>& options = {},
                      rlim_t fsize_limit = RLIM_INFINITY);
    pid_t logger_pid() const;
    // SIGKILL, as a power cut: no chance to write anything.
    void kill_logger();
    // The same with standard input, output and error closed, as some
    // service managers, nohup and cron set-ups start it.
    void start_logger_with_standard_descriptors_closed(const std::string& device);
    // The same through a command of this machine that runs the rest of its
    // arguments (the logger, through the cross build's emulator if any).
    void start_logger_through(const std::vector<std::string>& wrapper, const std::string& device);
    // The files its standard output and error go to.
    std::string logger_out_path() const;
    // SIGTERM; the logger must end with status 0.
    void stop_logger();
    bool logger_running() { return logger_ && logger_->running(); }
    std::string logger_out() const;
    std::string logger_err() const;

    // Names of the *.yurnlog files in the logger's folder, sorted.
    std::vector<std::string> logs() const;
    // The same names in the order the logger created them, from its stdout
    // (so once it has ended); checks that they are all the files there are.
    std::vector<std::string> recordings() const;
    // Verifies the file (exit status 0 required) and reads it back.
    LogFile inspect(const std::string& name) const;

  private:
    std::string root_, work_, aux_;
    std::unique_ptr<pt::Process> ecusim_, logger_;
};

// Checks that pages holds the first `count` of the fifteen pages the logger
// asks for, in its order, with the simulated ECU's default contents.
void expect_ecusim_pages(const std::vector<PageRecord>& pages, size_t count);

// One whole recording of the simulated ECU: its fifteen pages, then exactly
// `samples` samples numbered from `first`.
void expect_ecusim_recording(const LogFile& log, size_t samples, uint32_t first);

// How often `what` occurs in text.
size_t count(const std::string& text, const std::string& what);

// Checks samples against what the simulated ECU sends: sequence numbers
// first, first + 1, ... and the bytes that follow from the number alone.
void expect_ecusim_samples(const std::vector<Sample>& samples, uint32_t first);

} // namespace systest
