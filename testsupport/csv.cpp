// Reading the inspector's CSV (see csv.h).
#include "csv.h"

#include <sstream>

namespace pt {

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

std::vector<CsvSample> parse_samples_csv(const std::string& text, std::string* header) {
    std::vector<CsvSample> samples;
    const std::vector<std::string> rows = split(text, '\n');
    if (header != nullptr) *header = rows.empty() ? "" : rows[0];
    for (size_t i = 1; i < rows.size(); ++i) { // row 0 names the columns
        const std::vector<std::string> cells = split(rows[i], ',');
        if (cells.empty()) continue;
        CsvSample s;
        s.timestamp_ms = std::stoll(cells[0]);
        for (size_t c = 1; c < cells.size() && !cells[c].empty(); ++c)
            s.bytes.push_back(static_cast<uint8_t>(std::stoi(cells[c])));
        samples.push_back(std::move(s));
    }
    return samples;
}

} // namespace pt
