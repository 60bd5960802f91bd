// channels: what the bytes of a realtime sample mean.
//
// The layout of a sample depends on the ECU's firmware, so the user writes it
// down once in a channel-definition file (TOML) and every command speaks in
// channels from then on. A channel is a number at a byte offset in the stored
// sample, of a fixed type and byte order, optionally a field of bits within
// it, scaled as raw * multiplier + add. Groups name the channels that share a
// plot in the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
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
    int digits = 0; // decimals to show
    uint32_t line = 0;

    [[nodiscard]] std::size_t size() const;
    // The scaled value; `sample` must hold offset + size() bytes.
    [[nodiscard]] double decode(std::span<const uint8_t> sample) const;
    // "rpm (RPM)", or the name alone when there are no units.
    [[nodiscard]] std::string heading() const;
};

struct ChannelGroup {
    std::string title;
    std::vector<std::size_t> channels; // indexes into Definition::channels
};

struct Definition {
    std::string path;
    std::size_t sample_size = 0;
    std::vector<Channel> channels;
    std::vector<ChannelGroup> groups; // as written; see plot_groups()

    // The plots of the report: the groups as written, then each channel
    // that is in no group on a plot of its own.
    [[nodiscard]] std::vector<ChannelGroup> plot_groups() const;
    // Empty when samples of `size` bytes fit the definition, otherwise why not.
    [[nodiscard]] std::string check_sample_size(std::size_t size) const;
};

// Reads and checks the definition at `path`. On failure returns none and sets
// `error` to a message naming the file, the line and the channel.
[[nodiscard]] std::optional<Definition> load_definition(const std::string& path,
                                                        std::string& error);

} // namespace yurnlog
