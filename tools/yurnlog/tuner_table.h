// tuner_table: the mean of one channel in each cell of two others (AFR over
// RPM by MAP, the view a tuner corrects a fuel table from), with each
// cell's sample count. What `table` prints and the report's heat maps show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels.h"

namespace yurnlog {

// The cell of `edges` that holds v: edges[i] <= v < edges[i + 1], the last
// cell closed at its top; none outside (or for NaN).
[[nodiscard]] std::optional<std::size_t> cell_of(const std::vector<double>& edges, double v);

// About `cells` cells of a round width (1, 2 or 5 times a power of ten)
// from at most lo to at least hi.
[[nodiscard]] std::vector<double> round_edges(double lo, double hi, std::size_t cells);

// v as shown with `digits` decimals: the value a cell's edges are compared
// with, so that 20.3 kPa kept as the float 20.2999992 falls in the cell
// that begins at 20.3.
[[nodiscard]] double shown_value(double v, int digits);

// Edges written on a command line: "0,500,1000" or FROM:TO:STEP ("0:8000:500").
[[nodiscard]] std::optional<std::vector<double>> parse_edges(std::string_view text,
                                                             std::string& error);

struct CellTable {
    std::vector<double> x_edges, y_edges;
    std::vector<double> sums;     // cell (x, y) at y * columns() + x
    std::vector<uint64_t> counts; // likewise
    uint64_t outside = 0;         // samples in no cell

    CellTable() = default;
    CellTable(std::vector<double> x, std::vector<double> y);
    [[nodiscard]] std::size_t columns() const { return x_edges.size() - 1; }
    [[nodiscard]] std::size_t rows() const { return y_edges.size() - 1; }
    void add(double x, double y, double z);
    void add(const CellTable& other); // of the same edges
    [[nodiscard]] uint64_t count(std::size_t x, std::size_t y) const {
        return counts[y * columns() + x];
    }
    [[nodiscard]] double mean(std::size_t x, std::size_t y) const {
        return sums[y * columns() + x] / static_cast<double>(count(x, y));
    }
};

// The shortest text that reads back as v ("1000", "0.1").
std::string number_text(double v);

// The table as CSV: a row a y cell (rising), a column pair an x cell: the
// mean of z with `digits` decimals (empty where no sample fell), then the
// count.
std::string cell_table_csv(const CellTable& t, const Channel& x, const Channel& y, const Channel& z,
                           int digits);

} // namespace yurnlog
