// tuner_table: the mean of a channel over two others (see tuner_table.h).
#include "tuner_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "csv_cells.h"

namespace yurnlog {

std::optional<std::size_t> cell_of(const std::vector<double>& edges, double v) {
    if (!(v >= edges.front() && v <= edges.back())) return std::nullopt;
    const auto above = std::upper_bound(edges.begin(), edges.end(), v);
    const auto i = static_cast<std::size_t>(above - edges.begin());
    return std::min(i, edges.size() - 1) - 1;
}

std::vector<double> round_edges(double lo, double hi, std::size_t cells) {
    if (!(hi > lo)) return {lo, lo + 1}; // one value: one cell
    // A step of 1, 2 or 5 times a power of ten, the cells' edges its multiples.
    const double rough = (hi - lo) / static_cast<double>(cells);
    const int power = static_cast<int>(std::floor(std::log10(rough)));
    double step = 10;
    for (const double m : {1.0, 2.0, 5.0})
        if (m * std::pow(10, power) >= rough) {
            step = m;
            break;
        }
    // Each edge is the double nearest its decimal, i * step times 10^power,
    // read from that decimal's text, so that it prints as the decimal whatever
    // the power: 1.2, not 1.2000000000000002; -3e+38, not
    // -2.9999999999999997e+38 (10^38 is no double, and i * step * 1e38 is
    // rounded twice).
    auto edge = [&](double i) {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%.0fe%d", i * step + 0.0, power);
        double v = 0;
        const auto [end, ec] = std::from_chars(text, text + n, v);
        return ec == std::errc{} ? v : i * step * std::pow(10, power);
    };
    const double first = std::floor(lo / edge(1));
    const double last = std::max(first + 1, std::ceil(hi / edge(1)));
    std::vector<double> edges;
    for (double i = first; i <= last; ++i) edges.push_back(edge(i));
    return edges;
}

double shown_value(double v, int digits) {
    // Digits are 0 to 9 (the definition's bound): no pow() a value.
    static constexpr double powers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    const double scale = powers[std::clamp(digits, 0, 9)];
    const double units = v * scale;
    if (!(std::fabs(units) < 0x1p52)) return v; // whole already, or no number
    // Half away from zero, as std::round, without its call a value.
    return static_cast<double>(static_cast<int64_t>(units + (units < 0 ? -0.5 : 0.5))) / scale;
}

namespace {

std::optional<double> to_number(std::string_view text) {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || at != end) return std::nullopt;
    return v;
}

} // namespace

std::optional<std::vector<double>> parse_edges(std::string_view text, std::string& error) {
    // Quoted in place: g++ 12 warns falsely of overlapping copies in
    // "'" + std::string(text).
    auto fail = [&](std::string_view why) {
        std::string message(text.size() + 2 + why.size(), '\'');
        text.copy(message.data() + 1, text.size());
        why.copy(message.data() + text.size() + 2, why.size());
        error = std::move(message);
        return std::nullopt;
    };
    std::vector<double> edges;
    const char separator = text.find(':') != std::string_view::npos ? ':' : ',';
    std::vector<double> parts;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(separator, from);
        const auto v = to_number(text.substr(from, at - from));
        if (!v)
            return fail(
                " is not a list of edges (\"0,500,1000\") nor FROM:TO:STEP (\"0:8000:500\")");
        parts.push_back(*v);
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    if (separator == ':') {
        if (parts.size() != 3 || !(parts[2] > 0) || !(parts[1] > parts[0]))
            return fail(": FROM:TO:STEP needs FROM < TO and STEP > 0");
        const double cells = std::ceil((parts[1] - parts[0]) / parts[2] - 1e-9);
        if (cells > static_cast<double>(MAX_TABLE_CELLS))
            return fail(std::string(": more than ")
                            .append(std::to_string(MAX_TABLE_CELLS))
                            .append(" cells"));
        // FROM + i * STEP in doubles misses the decimal (0.1 * 3 is
        // 0.30000000000000004): each edge is taken to 15 significant
        // digits, which any double holds, so that 0:1:0.1 gives 0.3.
        for (double i = 0; i <= cells; ++i) {
            char text[32];
            const int n = std::snprintf(text, sizeof text, "%.15g", parts[0] + i * parts[2]);
            edges.push_back(to_number(std::string_view(text, static_cast<std::size_t>(n)))
                                .value_or(parts[0] + i * parts[2]));
        }
    } else {
        edges = parts;
    }
    if (const std::string bad = check_edges(edges); !bad.empty())
        return fail(std::string(": ").append(bad));
    return edges;
}

CellTable::CellTable(std::vector<double> x, std::vector<double> y)
    : x_edges(std::move(x)), y_edges(std::move(y)), sums(columns() * rows()),
      counts(columns() * rows()) {}

void CellTable::add(double x, double y, double z) {
    const auto cx = cell_of(x_edges, x);
    const auto cy = cell_of(y_edges, y);
    if (!cx || !cy || !std::isfinite(z)) {
        ++outside;
        return;
    }
    sums[*cy * columns() + *cx] += z;
    ++counts[*cy * columns() + *cx];
}

void CellTable::add(const CellTable& other) {
    for (std::size_t i = 0; i < sums.size(); ++i) {
        sums[i] += other.sums[i];
        counts[i] += other.counts[i];
    }
    outside += other.outside;
}

std::string number_text(double v) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return ec == std::errc{} ? std::string(buf, end) : std::string("nan");
}

std::string cell_table_csv(const CellTable& t, const Channel& x, const Channel& y, const Channel& z,
                           int digits) {
    auto span = [](const std::vector<double>& e, std::size_t i) {
        return number_text(e[i]) + ".." + number_text(e[i + 1]);
    };
    std::string out = y.heading() + " \\ " + x.heading() + ": mean " + z.heading();
    if (csv_cells::needs_formula_guard(out)) out.insert(0, 1, '\'');
    for (std::size_t cx = 0; cx < t.columns(); ++cx) {
        const std::string cell = span(t.x_edges, cx);
        out += "," + cell + "," + cell + " n";
    }
    out += "\n";
    for (std::size_t cy = 0; cy < t.rows(); ++cy) {
        out += span(t.y_edges, cy);
        for (std::size_t cx = 0; cx < t.columns(); ++cx) {
            out += ',';
            if (const uint64_t n = t.count(cx, cy); n > 0) {
                char buf[64];
                const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, t.mean(cx, cy),
                                                     std::chars_format::fixed, digits);
                if (ec == std::errc{}) out.append(buf, end);
            }
            out += ',' + std::to_string(t.count(cx, cy));
        }
        out += "\n";
    }
    return out;
}

} // namespace yurnlog
