// yurnlog table: the tuner's table, the mean of one channel in each cell of
// two others, over every recording given.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "cli.h"
#include "tuner_table.h"

namespace yurnlog::cli {

namespace {

constexpr std::string_view table_help =
    R"(Usage: yurnlog table --channels DEF --x CH --y CH --z CH [--x-edges E] [--y-edges E] FILE...
Print a CSV grid of the samples of every FILE: the mean of channel Z in each
cell of channel X (across) by channel Y (down), for instance the mixture
over engine speed and load, the view a fuel table is corrected from; beside
each mean the number of samples in the cell (an empty mean where there were
none). The first column names the Y cells, the header row the X cells, each
as LOW..HIGH: a cell holds LOW <= value < HIGH, the last one HIGH too.

The cells' edges come from --x-edges and --y-edges, else from a [[table]]
of DEF with the same X and Y, else from the values seen: cells of one
round width (1, 2 or 5 times a power of ten, the least such width that is
at least a tenth of the values' range), their edges multiples of it, from
at or below the lowest value to at or above the highest: 5 to 11 cells,
one when every value is the same. Samples outside every cell are left out
and counted on standard error.

      --channels DEF     the channel definition (required)
      --x CH, --y CH, --z CH
                         the channels of the columns, the rows and the mean
      --x-edges E, --y-edges E
                         the edges: "500,1000,2000" or FROM:TO:STEP ("0:8000:500")
  -h, --help             show this help

Exit status: 0 when every file is sound, 1 when a defect was found (the
table holds the sound samples), 2 for a usage error, a file that cannot be
read or a definition that does not fit a recording.
)";

struct Axis {
    const char* option;
    const std::optional<std::string>& name;
    std::size_t channel = 0;
};

int table(const Args& a) {
    if (!a.channels) return usage_error("table", "--channels DEF is required");
    Axis axes[] = {{"--x", a.x}, {"--y", a.y}, {"--z", a.z}};
    for (const Axis& axis : axes)
        if (!axis.name) return usage_error("table", std::string(axis.option) + " CH is required");
    if (a.files.empty()) return usage_error("table", "no file given");
    std::optional<std::vector<double>> edges[2];
    const std::optional<std::string>* edge_texts[2] = {&a.x_edges, &a.y_edges};
    for (std::size_t i = 0; i < 2; ++i) {
        if (!*edge_texts[i]) continue;
        std::string error;
        edges[i] = parse_edges(**edge_texts[i], error);
        if (!edges[i])
            return usage_error("table", std::string(i ? "--y-edges" : "--x-edges") + ": " + error);
    }
    const auto def = definition("table", *a.channels);
    if (!def) return EXIT_TROUBLE;
    for (Axis& axis : axes) {
        const auto found = find_channel(*def, *axis.name);
        if (!found)
            return usage_error("table", std::string(axis.option) + ": no channel named '" +
                                            *axis.name + "' in " + def->path);
        axis.channel = *found;
    }
    for (const TableDefinition& t : def->tables) {
        if (t.x != axes[0].channel || t.y != axes[1].channel) continue;
        if (!edges[0]) edges[0] = t.x_edges;
        if (!edges[1]) edges[1] = t.y_edges;
        break;
    }

    // Without edges the cells follow the values, so those are kept until
    // every file is read.
    std::vector<float> kept[3];
    CellTable cells;
    if (edges[0] && edges[1]) cells = CellTable(*edges[0], *edges[1]);
    const int x_digits = def->channels[axes[0].channel].digits;
    const int y_digits = def->channels[axes[1].channel].digits;
    auto add_all = [&](const std::vector<float>& x, const std::vector<float>& y,
                       const std::vector<float>& z) {
        for (std::size_t s = 0; s < x.size(); ++s)
            cells.add(shown_value(x[s], x_digits), shown_value(y[s], y_digits), z[s]);
    };
    int status = EXIT_SOUND;
    uint64_t samples = 0;
    for (const std::string& file : a.files) {
        auto r = take_recording("table", file, &*def, true, status);
        if (!r || !r->sample_size_error.empty()) continue;
        const std::vector<float>* v[3];
        for (std::size_t i = 0; i < 3; ++i) v[i] = &r->values[axes[i].channel];
        samples += v[0]->size();
        if (!cells.counts.empty()) {
            add_all(*v[0], *v[1], *v[2]);
            continue;
        }
        for (std::size_t i = 0; i < 3; ++i)
            kept[i].insert(kept[i].end(), v[i]->begin(), v[i]->end());
    }
    if (status == EXIT_TROUBLE) return status;
    if (cells.counts.empty()) {
        for (std::size_t i = 0; i < 2; ++i) {
            if (edges[i]) continue;
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            for (const float f : kept[i]) {
                lo = std::min(lo, f);
                hi = std::max(hi, f);
            }
            edges[i] = round_edges(std::isfinite(lo) ? lo : 0, std::isfinite(hi) ? hi : 1, 10);
        }
        cells = CellTable(*edges[0], *edges[1]);
        add_all(kept[0], kept[1], kept[2]);
    }
    const auto& ch = def->channels;
    print(stdout, cell_table_csv(cells, ch[axes[0].channel], ch[axes[1].channel],
                                 ch[axes[2].channel], ch[axes[2].channel].digits + 1));
    if (cells.outside > 0)
        std::fprintf(stderr,
                     "yurnlog table: %" PRIu64 " of %" PRIu64
                     " samples fall in no cell (%s %s..%s, %s %s..%s, or no %s) and are left out\n",
                     cells.outside, samples, ch[axes[0].channel].name.c_str(),
                     number_text(edges[0]->front()).c_str(), number_text(edges[0]->back()).c_str(),
                     ch[axes[1].channel].name.c_str(), number_text(edges[1]->front()).c_str(),
                     number_text(edges[1]->back()).c_str(), ch[axes[2].channel].name.c_str());
    return status;
}

} // namespace

const Command table_command{"table", table_help, table};

} // namespace yurnlog::cli
