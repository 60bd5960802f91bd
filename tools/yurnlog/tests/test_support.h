// test_support: what the inspector's tests share: a temporary folder that
// cleans up after itself, whole-file reads and writes, a visitor that keeps
// what the reader reports, and a runner for the built yurnlog binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "yurnlog_reader.h"

namespace yurnlog::testing {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const {
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_bytes(const std::string& path);
std::string read_text(const std::string& path);

struct KeptSample {
    int32_t timestamp_ms;
    std::vector<uint8_t> bytes;
    bool operator==(const KeptSample&) const = default;
};

// Keeps every finding (as the commands print it) and every sample.
class Keeper : public Visitor {
  public:
    explicit Keeper(std::string file = "x.yurnlog") : file_(std::move(file)) {}
    void on_finding(const Finding& f) override {
        (f.severity == Severity::defect ? defects : warnings).push_back(describe(file_, f));
    }
    void on_sample(const Sample& s) override {
        samples.push_back({s.timestamp_ms, {s.bytes.begin(), s.bytes.end()}});
    }
    std::vector<std::string> defects;
    std::vector<std::string> warnings;
    std::vector<KeptSample> samples;

  private:
    std::string file_;
};

struct RunResult {
    int status = -1; // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs the built yurnlog with these arguments, in the given folder.
RunResult run_yurnlog(const std::vector<std::string>& args, const TempDir& dir);

} // namespace yurnlog::testing
