// channels: what the bytes of a realtime sample mean.
//
// The layout of a sample depends on the ECU's firmware, so the user writes it
// down once in a channel-definition file (TOML) and every command speaks in
// channels from then on. A channel is a number at a byte offset in the stored
// sample, of a fixed type and byte order, optionally a field of bits within
// it, scaled as raw * multiplier + add. Groups name the channels that share a
// plot in the report; tables, the tuner's tables of one channel over two
// others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yurnlog {

enum class ChannelType : uint8_t { u8, s8, u16, s16, u32, s32, f32 };

struct Channel {
    std::string name;
    std::string units; // may be empty
    std::size_t offset = 0;
    ChannelType type = ChannelType::u8;
    bool big_endian = false;
    std::optional<unsigned> bit; // lowest bit of a bit field, counted from the least significant
    unsigned width = 0;          // bits in the field (with `bit`)
    double multiplier = 1;
    double add = 0;
    int digits = 0;   // decimals to show
    bool plot = true; // false: a column of the CSV but no plot of the report (a counter)
    uint32_t line = 0;

    [[nodiscard]] std::size_t size() const;
    // The scaled value; `sample` must hold offset + size() bytes.
    [[nodiscard]] double decode(std::span<const uint8_t> sample) const;
    // "rpm (RPM)", or the name alone when there are no units.
    [[nodiscard]] std::string heading() const;
    // A field of one bit: 0 or 1, drawn as steps.
    [[nodiscard]] bool flag() const { return bit && width == 1; }
    // Every value is a whole number: an integer type scaled by whole numbers.
    [[nodiscard]] bool whole() const;
};

struct ChannelGroup {
    std::string title;
    std::vector<std::size_t> channels; // indexes into Definition::channels
};

// A tuner's table: the mean of channel z in each cell of x by y, the cells
// bounded by the edges of each axis (n + 1 edges make n cells).
struct TableDefinition {
    std::string title;
    std::size_t x = 0, y = 0, z = 0; // indexes into Definition::channels
    std::vector<double> x_edges, y_edges;
};

inline constexpr std::size_t MAX_TABLE_CELLS = 100; // a side; a fuel table has 16 or 32

struct Definition {
    std::string path;
    std::size_t sample_size = 0;
    std::vector<Channel> channels;
    std::vector<ChannelGroup> groups; // as written; see plot_groups()
    std::vector<TableDefinition> tables;

    // The plots of the report: the groups as written, then each channel
    // that is in no group on a plot of its own; channels with plot = false
    // on none.
    [[nodiscard]] std::vector<ChannelGroup> plot_groups() const;
    // Empty when samples of `size` bytes fit the definition, otherwise why not.
    [[nodiscard]] std::string check_sample_size(std::size_t size) const;
};

// The index of the channel of this name.
[[nodiscard]] std::optional<std::size_t> find_channel(const Definition& def, std::string_view name);

// Why these are no edges of cells (empty when they are): at least two,
// finite, rising, at most MAX_TABLE_CELLS cells.
[[nodiscard]] std::string check_edges(const std::vector<double>& edges);

// Reads and checks the definition at `path`. On failure returns none and sets
// `error` to a message naming the file, the line and the channel.
[[nodiscard]] std::optional<Definition> load_definition(const std::string& path,
                                                        std::string& error);

} // namespace yurnlog
