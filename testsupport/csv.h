// Reading back what `yurnlog csv` writes: a header row naming the columns,
// then one row a sample, its timestamp first and then its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pt {

struct CsvSample {
    int64_t timestamp_ms = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const CsvSample&) const = default;
};

// The rows after the header; the header row goes to *header when asked for.
std::vector<CsvSample> parse_samples_csv(const std::string& text, std::string* header = nullptr);

// The parts of text between the separators (a trailing separator adds none).
std::vector<std::string> split(const std::string& text, char sep);

} // namespace pt
