// test_support: what the inspector's tests share beyond the project's
// test-support library (temporary folders, file reads and writes, child
// processes): a visitor that keeps what the reader reports, and a runner for
// the built yurnlog binary.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"
#include "yurnlog_reader.h"

namespace yurnlog::testing {

using pt::read_bytes;
using pt::read_file;
using pt::RunResult;
using pt::TempDir;
using pt::write_file;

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

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

// Runs the built yurnlog with these arguments.
inline RunResult run_yurnlog(const std::vector<std::string>& args) {
    std::vector<std::string> argv{YURNLOG_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return pt::run(argv);
}

} // namespace yurnlog::testing
