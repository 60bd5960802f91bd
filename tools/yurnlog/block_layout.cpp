// block_layout: learning a sound block's layout and matching blocks to it.
#include "block_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "record_check.h"

namespace yurnlog {

namespace {

uint64_t load8(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Masks spelled out byte by byte, so that a probe reads the same on any
// byte order.
constexpr std::array<uint8_t, 8> first_bytes(std::size_t n) {
    std::array<uint8_t, 8> m{};
    for (std::size_t i = 0; i < n; ++i) m[i] = 0xFF;
    return m;
}

} // namespace

void BlockLayout::probe(const uint8_t* b, std::size_t at, std::array<uint8_t, 8> mask) {
    Probe& p = probe_[probes_++];
    p.at = static_cast<uint16_t>(at);
    p.mask = load8(mask.data());
    p.value = load8(b + at) & p.mask;
}

void BlockLayout::learn(const uint8_t* b, const uint16_t* starts, std::size_t count,
                        std::size_t fill) {
    probes_ = timestamps_ = samples_ = sample_body_ = batch_ = 0;
    std::size_t timestamp = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = starts[i];
        if (b[at + 2] == KIND_TIMESTAMP) {
            // Start, zero, kind and length.
            probe(b, at, first_bytes(4));
            timestamp = timestamp_at_[timestamps_++] = starts[i];
            continue;
        }
        const std::size_t body = b[at + 3] + 3U;
        if (sample_body_ != 0 && body != sample_body_) {
            probes_ = batch_ = 0;
            return;
        }
        sample_body_ = body;
        // And the prefix of the sample.
        probe(b, at, first_bytes(4 + REALTIME_PREFIX.size()));
        sample_at_[samples_] = starts[i];
        timestamp_of_[samples_++] = static_cast<uint16_t>(timestamp);
    }
    static constexpr std::size_t last = BLOCK_SIZE - 8;
    for (std::size_t at = fill; at < last; at += 8) probe(b, at, first_bytes(8));
    std::array<uint8_t, 8> tail{};
    for (std::size_t i = 0; i < 8; ++i) tail[i] = last + i >= fill ? 0xFF : 0x00;
    probe(b, last, tail);
    const std::size_t most = std::max<std::size_t>({timestamps_, samples_, 1});
    batch_ = std::min(MAX_BATCH, MAX_CHECKED / most);
}

std::size_t BlockLayout::fitting(const uint8_t* b, std::size_t blocks) const {
    blocks = std::min(blocks, batch_);
    if (blocks == 0) return 0;
    uint64_t bad = 0; // bit k: block k does not fit
    for (std::size_t k = 0; k < blocks; ++k) {
        const uint8_t* block = b + k * BLOCK_SIZE;
        uint64_t bits = 0;
        for (std::size_t i = 0; i < probes_; ++i)
            bits |= (load8(block + probe_[i].at) ^ probe_[i].value) & probe_[i].mask;
        if (bits != 0) bad |= uint64_t{1} << k;
    }
    // The probes have held each record's zero, kind and length, and a
    // sample's prefix, to the layout's (the checks of a block they fail do
    // not matter).
    const auto check = [&](const std::array<uint16_t, MAX_RECORDS>& at, std::size_t count,
                           std::size_t body) {
        if (count == 0) return;
        const RecordsAt records{
            .first_block = b, .at = at.data(), .per_block = count, .blocks = blocks};
        for (uint64_t wrong = wrong_checks(records, body); wrong != 0; wrong &= wrong - 1)
            bad |= uint64_t{1} << (static_cast<std::size_t>(std::countr_zero(wrong)) / count);
    };
    check(timestamp_at_, timestamps_, TIMESTAMP_BODY);
    check(sample_at_, samples_, sample_body_);
    return static_cast<std::size_t>(std::countr_zero(bad | (uint64_t{1} << blocks)));
}

} // namespace yurnlog
