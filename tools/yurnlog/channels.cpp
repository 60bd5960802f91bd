// channels: reading a channel-definition file and decoding samples with it
// (see channels.h).
#include "channels.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include <toml++/toml.h>

#include "toml_depth.h"

namespace yurnlog {

namespace {

// One row of the table that ties a type's spelling in the definition file to its enum value and
// its width in bytes.
struct TypeName {
    std::string_view name;
    ChannelType type;
    std::size_t size;
};

// The lookup is used both ways: read_channel() searches it by name, Channel::size() by enum value.
// A new type needs a row here and a case in Channel::decode(), and it can be at most 4 bytes wide
// because decode() gathers the bytes in a uint32_t.
constexpr TypeName type_names[] = {
    {"u8", ChannelType::u8, 1},   {"s8", ChannelType::s8, 1},   {"u16", ChannelType::u16, 2},
    {"s16", ChannelType::s16, 2}, {"u32", ChannelType::u32, 4}, {"s32", ChannelType::s32, 4},
    {"f32", ChannelType::f32, 4},
};

// Column headings go into CSV files and plot legends: a comma or a quote
// would need quoting that not every tool undoes, and plotting tools split
// names on '/'.
std::string bad_character(std::string_view text) {
    // The cast matters where char is signed: the bytes of a UTF-8 character such as the degree
    // sign would be negative there and count as below 0x20, so units like °C would be refused.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) return "a control character";
        if (c == '/' || c == ',' || c == '"')
            return std::string(1, '\'').append(1, c).append(1, '\'');
    }
    // An empty result means the text is acceptable; otherwise the result is the phrase that
    // callers put after "may not hold".
    return {};
}

// Turns a parsed TOML tree into a Definition, gathering mistakes in errors_ instead of stopping at
// the first, so that one run tells the user of as many as it can. A Reader serves for one read(),
// which moves its definition out.
class Reader {
  public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // The order of the steps counts. The top-level keys come first because channels take the
    // default byte order and are checked against sample_size; channels come before groups and
    // tables because those store positions in def_.channels. One error anywhere means no
    // definition is returned, and errors() then has the text.
    std::optional<Definition> read(const toml::table& root) {
        def_.path = path_;
        read_top(root);
        if (const toml::node* node = root.get("channel")) {
            const toml::array* list = node->as_array();
            if (!list || !list->is_array_of_tables())
                fail(*node, "", "'channel' must be an array of tables, written [[channel]]");
            else
                for (std::size_t i = 0; i < list->size(); ++i)
                    read_channel(*list->get(i)->as_table(), i + 1);
        }
        // Told only when nothing else went wrong: a channel that failed its checks is not in
        // def_.channels either, and this message would then mislead.
        if (def_.channels.empty() && errors_.empty())
            fail_at(1, "", "no channels: describe each one in a [[channel]] table");
        if (const toml::node* node = root.get("group")) {
            const toml::array* list = node->as_array();
            if (!list || !list->is_array_of_tables())
                fail(*node, "", "'group' must be an array of tables, written [[group]]");
            else
                for (const toml::node& g : *list) read_group(*g.as_table());
        }
        if (const toml::node* node = root.get("table")) {
            const toml::array* list = node->as_array();
            if (!list || !list->is_array_of_tables())
                fail(*node, "", "'table' must be an array of tables, written [[table]]");
            else
                for (const toml::node& t : *list) read_table(*t.as_table());
        }
        // A misspelled key would otherwise be silently ignored. Running this last does not disturb
        // the report, since errors() sorts by line.
        for (auto&& [key, value] : root) {
            const std::string_view k = key.str();
            if (k != "sample_size" && k != "byte_order" && k != "channel" && k != "group" &&
                k != "table")
                fail(value, "", "unknown key '" + std::string(k) + "'");
        }
        if (!errors_.empty()) return std::nullopt;
        return std::move(def_);
    }

    // The messages joined by newlines, with none after the last; empty when there were no errors.
    [[nodiscard]] std::string errors() const {
        std::string all;
        // In the order of the file's lines, as an editor shows them.
        std::vector<std::pair<uint32_t, std::string>> sorted = errors_;
        // The sort is stable so that several errors of one line, such as a channel's missing type
        // and missing offset, stay in the order they were found.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& e : sorted) all += (all.empty() ? "" : "\n") + e.second;
        return all;
    }

  private:
    static uint32_t line_of(const toml::node& node) { return node.source().begin.line; }

    // `who`: the channel the error is of ("channel 'rpm'"), or empty.
    void fail_at(uint32_t line, const std::string& who, const std::string& what) {
        std::string e = path_ + ":" + std::to_string(line) + ": ";
        if (!who.empty()) e += who + ": ";
        errors_.emplace_back(line, e + what);
    }
    void fail(const toml::node& node, const std::string& who, const std::string& what) {
        fail_at(line_of(node), who, what);
    }

    void read_top(const toml::table& root) {
        const toml::node* size = root.get("sample_size");
        if (!size) {
            fail_at(1, "", "no sample_size: give the bytes in a stored sample");
        } else if (const auto v = size->value_exact<int64_t>(); !v || *v < 1 || *v > 65535) {
            fail(*size, "", "sample_size must be a whole number of bytes from 1 to 65535");
        } else {
            def_.sample_size = static_cast<std::size_t>(*v);
        }
        if (const toml::node* order = root.get("byte_order")) {
            const auto big = byte_order(*order, "");
            if (big) big_endian_ = *big;
        }
    }

    // Gives true for big endian. The result is empty after an error, and both callers then keep
    // the order they had. A value that is no string leaves v empty, which equals neither word and
    // so ends in the same error.
    std::optional<bool> byte_order(const toml::node& node, const std::string& who) {
        const auto v = node.value<std::string>();
        if (v == "little") return false;
        if (v == "big") return true;
        fail(node, who, "byte_order must be \"little\" or \"big\"");
        return std::nullopt;
    }

    // A whole number in [lo, hi], or none (with an error) when it is given
    // wrongly; `fallback` when it is absent.
    std::optional<int64_t> whole(const toml::table& t, std::string_view key, int64_t lo, int64_t hi,
                                 const std::string& who, std::optional<int64_t> fallback) {
        const toml::node* node = t.get(key);
        if (!node) return fallback;
        const auto v = node->value_exact<int64_t>();
        if (!v || *v < lo || *v > hi) {
            fail(*node, who,
                 std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi));
            return std::nullopt;
        }
        return v;
    }

    std::optional<double> number(const toml::table& t, std::string_view key, const std::string& who,
                                 double fallback) {
        const toml::node* node = t.get(key);
        if (!node) return fallback;
        // Unlike whole(), this takes integers too, so multiplier = 2 works as well as 2.0. TOML
        // can also write inf and nan, which is why the value is tested for being finite.
        const auto v = node->value<double>();
        if (!v || !std::isfinite(*v)) {
            fail(*node, who, std::string(key) + " must be a finite number");
            return std::nullopt;
        }
        return v;
    }

    // An absent key gives an empty string and no error; an empty optional means that an error has
    // been recorded. Callers that need the text therefore report only the empty string themselves.
    std::optional<std::string> text(const toml::table& t, std::string_view key,
                                    const std::string& who) {
        const toml::node* node = t.get(key);
        if (!node) return std::string();
        const auto v = node->value_exact<std::string>();
        if (!v) {
            fail(*node, who, std::string(key) + " must be a string");
            return std::nullopt;
        }
        if (const std::string bad = bad_character(*v); !bad.empty()) {
            fail(*node, who, std::string(key) + " may not hold " + bad);
            return std::nullopt;
        }
        return v;
    }

    // Checks one [[channel]] table, the place counting from 1, and adds the channel only when it
    // caused no error. Its name goes into lines_ even when the rest is wrong, so that groups and
    // tables naming it do not report it as unknown.
    void read_channel(const toml::table& t, std::size_t place) {
        const uint32_t line = line_of(t);
        // The count on entry tells this channel's errors from those of earlier tables: a bad
        // channel must not keep the next one from being checked and stored.
        const std::size_t errors_before = errors_.size();
        Channel c;
        c.line = line;
        // Every mistake of a channel is told, a nameless one's too: by its
        // place among the channels.
        const std::string place_text = "channel " + std::to_string(place);
        const toml::node* name = t.get("name");
        const auto name_text = name ? name->value_exact<std::string>() : std::nullopt;
        if (name && !name_text) {
            fail(*name, place_text, "name must be a string");
        } else if (!name_text || name_text->empty()) {
            fail_at(line, "", place_text + " has no name");
        } else {
            c.name = *name_text;
        }
        // From here on messages name the channel by its name if it has one, else by its place, as
        // in "channel 3".
        const std::string who = c.name.empty() ? place_text : "channel '" + c.name + "'";
        if (!c.name.empty()) {
            if (const std::string bad = bad_character(c.name); !bad.empty())
                fail(*name, who, "a name may not hold " + bad);
            else if (c.name.front() == ' ' || c.name.back() == ' ')
                fail(*name, who, "a name may not begin or end with a space");
            // The first line is kept, so a third channel of the same name also points to the
            // first. Only names that are not empty get here, so nameless channels are not
            // duplicates of each other.
            if (const auto first = lines_.find(c.name); first != lines_.end())
                fail_at(line, who,
                        "duplicate name (first at line " + std::to_string(first->second) + ")");
            else
                lines_.emplace(c.name, line);
        }

        for (auto&& [key, value] : t) {
            static constexpr std::string_view known[] = {
                "name",  "offset", "type", "byte_order", "multiplier", "add",
                "units", "digits", "bit",  "width",      "plot"};
            if (std::find(std::begin(known), std::end(known), key.str()) == std::end(known))
                fail(value, who, "unknown key '" + std::string(key.str()) + "'");
        }

        const TypeName* type = nullptr;
        if (const toml::node* node = t.get("type")) {
            const auto v = node->value_exact<std::string>();
            // v may be empty here; an empty optional equals no name, so type stays null and the
            // tests below choose the message.
            for (const TypeName& tn : type_names)
                if (tn.name == v) type = &tn;
            if (!v)
                fail(*node, who, "type must be a string: u8, s8, u16, s16, u32, s32 or f32");
            else if (!type)
                fail(*node, who,
                     "unknown type '" + *v + "' (use u8, s8, u16, s16, u32, s32 or f32)");
        } else {
            fail_at(line, who, "no type (u8, s8, u16, s16, u32, s32 or f32)");
        }
        const auto offset = whole(t, "offset", 0, 65535, who, std::nullopt);
        // whole() is silent about an absent key, so the missing offset is told here; one given
        // wrongly has its error already.
        if (!t.get("offset")) fail_at(line, who, "no offset: give the channel's first byte");
        // The file's byte order is the default, and the channel's own key, when valid, overrides
        // it.
        c.big_endian = big_endian_;
        if (const toml::node* node = t.get("byte_order")) {
            const auto big = byte_order(*node, who);
            if (big) c.big_endian = *big;
        }
        const auto multiplier = number(t, "multiplier", who, 1);
        const auto add = number(t, "add", who, 0);
        const auto units = text(t, "units", who);
        const auto digits = whole(t, "digits", 0, 9, who, 0);
        // -1 stands for no bit field, while an empty optional means the key was wrong. The line
        // for width depends on this difference, so bit has to be read first.
        const auto bit = whole(t, "bit", 0, 31, who, -1);
        // A bit without a width is a single flag: bit = 3 alone gives width 1. Without a bit the
        // width falls back to 0, which is never used.
        const auto width = whole(t, "width", 1, 32, who, bit && *bit >= 0 ? 1 : 0);
        if (t.get("width") && !t.get("bit")) fail(*t.get("width"), who, "width needs a bit");
        if (const toml::node* node = t.get("plot")) {
            if (const auto v = node->value_exact<bool>())
                c.plot = *v;
            else
                fail(*node, who, "plot must be true or false");
        }
        // What the keys mean together, wherever each is right by itself.
        if (type && bit && *bit >= 0 && width) {
            const unsigned bits = static_cast<unsigned>(type->size * 8);
            if (type->type == ChannelType::f32)
                fail(*t.get("bit"), who, "a bit field needs an integer type, not f32");
            else if (*bit + *width > bits)
                fail(*t.get("bit"), who,
                     "bits " + std::to_string(*bit) + " to " + std::to_string(*bit + *width - 1) +
                         " do not fit in a " + std::string(type->name));
        }
        // In an 8-byte sample a u32 fits at offset 4 (4 + 4 = 8) but not at offset 5.
        // Channel::decode() relies on this when it indexes the sample.
        if (type && offset && def_.sample_size > 0 &&
            static_cast<std::size_t>(*offset) + type->size > def_.sample_size)
            fail(*t.get("offset"), who,
                 std::string(type->name) + " at offset " + std::to_string(*offset) +
                     " runs past the end of the " + std::to_string(def_.sample_size) +
                     "-byte sample");
        // Past this line type is not null and each optional holds a value, since every way to
        // leave one empty has recorded an error. The dereferences below depend on that.
        if (errors_.size() != errors_before) return;

        c.type = type->type;
        c.offset = static_cast<std::size_t>(*offset);
        c.multiplier = *multiplier;
        c.add = *add;
        c.units = *units;
        c.digits = static_cast<int>(*digits);
        // When the key was absent c.bit stays as it was, and decode() then reads the whole integer
        // or float.
        if (*bit >= 0) {
            c.bit = static_cast<unsigned>(*bit);
            c.width = static_cast<unsigned>(*width);
        }
        def_.channels.push_back(std::move(c));
    }

    void read_group(const toml::table& t) {
        ChannelGroup g;
        const uint32_t line = line_of(t);
        const auto title = text(t, "title", "");
        // A title that is not a string or holds a bad character was reported by text(), so only
        // the absent or empty one is reported here.
        if (!title || title->empty()) {
            if (title) fail_at(line, "", "a group needs a title");
            return;
        }
        g.title = *title;
        const toml::node* node = t.get("channels");
        const toml::array* names = node ? node->as_array() : nullptr;
        if (!names || names->empty()) {
            fail_at(line, "", "group '" + g.title + "' needs a list of channel names");
            return;
        }
        // Names already seen in this group. A repeat is refused, as it would put the same channel
        // into one plot twice; the same name in two different groups is allowed.
        std::set<std::string> listed;
        for (const toml::node& n : *names) {
            const auto name = n.value_exact<std::string>();
            if (!name) {
                std::ostringstream value;
                // Prints the offending value into the message, so that the user sees, say, the
                // number 5 written where a name belongs.
                n.visit([&](const auto& v) { value << v; });
                fail(n, "",
                     "group '" + g.title + "': " + value.str() +
                         " is no channel name: name each channel by a string");
                continue;
            }
            if (!listed.insert(*name).second) {
                fail(n, "", "group '" + g.title + "': channel '" + *name + "' is listed twice");
                continue;
            }
            const auto it = std::find_if(def_.channels.begin(), def_.channels.end(),
                                         [&](const Channel& c) { return c.name == *name; });
            if (it == def_.channels.end()) {
                // A channel whose own table was wrong has its error already.
                if (!lines_.contains(*name))
                    fail(n, "", "group '" + g.title + "': no channel named '" + *name + "'");
                continue;
            }
            // Groups refer to channels by position, so def_.channels must not be reordered or
            // shortened after this.
            g.channels.push_back(static_cast<std::size_t>(it - def_.channels.begin()));
        }
        def_.groups.push_back(std::move(g));
    }

    // The edges of a table's axis, written as a list of numbers.
    std::vector<double> edges(const toml::table& t, std::string_view key, const std::string& what) {
        const toml::node* node = t.get(key);
        const toml::array* list = node ? node->as_array() : nullptr;
        if (!list) {
            fail_at(line_of(node ? *node : t), "",
                    what + ": " + std::string(key) + " must be a list of the cells' edges");
            return {};
        }
        std::vector<double> v;
        for (const toml::node& n : *list) {
            const auto e = n.value<double>();
            if (!e) {
                fail(n, "", what + ": " + std::string(key) + " must hold numbers only");
                return {};
            }
            v.push_back(*e);
        }
        if (const std::string bad = check_edges(v); !bad.empty()) {
            fail(*node, "", what + ": " + std::string(key) + ": " + bad);
            return {};
        }
        return v;
    }

    void read_table(const toml::table& t) {
        const uint32_t line = line_of(t);
        // As in read_channel(), the table is stored only if this count has not grown by the end,
        // so a table with a missing axis or bad edges never gets into the definition.
        const std::size_t errors_before = errors_.size();
        const auto title = text(t, "title", "");
        if (!title || title->empty()) {
            if (title) fail_at(line, "", "a table needs a title");
            return;
        }
        TableDefinition table;
        table.title = *title;
        const std::string what = "table '" + table.title + "'";
        for (auto&& [key, value] : t) {
            static constexpr std::string_view known[] = {"title", "x",       "y",
                                                         "z",     "x_edges", "y_edges"};
            if (std::find(std::begin(known), std::end(known), key.str()) == std::end(known))
                fail(value, "", what + ": unknown key '" + std::string(key.str()) + "'");
        }
        // Each axis key beside the field that takes its channel index, so that x, y and z share
        // one set of checks. The pointers lead into the local table, which is moved only after
        // their last use.
        const struct {
            std::string_view key;
            std::size_t* into;
        } axes[] = {{"x", &table.x}, {"y", &table.y}, {"z", &table.z}};
        for (const auto& axis : axes) {
            const toml::node* node = t.get(axis.key);
            const auto name = node ? node->value_exact<std::string>() : std::nullopt;
            if (!name) {
                fail_at(node ? line_of(*node) : line, "",
                        what + ": " + std::string(axis.key) + " must name a channel");
                continue;
            }
            // A name found in lines_ but not in the definition belongs to a channel that failed
            // its own checks. Nothing is said of it here, yet no half-filled table gets out,
            // because that earlier error makes read() return nothing.
            if (const auto i = find_channel(def_, *name))
                *axis.into = *i;
            else if (!lines_.contains(*name))
                fail(*node, "", what + ": no channel named '" + *name + "'");
        }
        table.x_edges = edges(t, "x_edges", what);
        table.y_edges = edges(t, "y_edges", what);
        if (errors_.size() == errors_before) def_.tables.push_back(std::move(table));
    }

    std::string path_;
    // Filled step by step; groups and tables hold indices into its channels.
    Definition def_;
    // The file's default byte order, little endian unless byte_order says otherwise.
    bool big_endian_ = false;
    std::map<std::string, uint32_t> lines_;                // channel name, line of its table
    std::vector<std::pair<uint32_t, std::string>> errors_; // a line, its message
};

} // namespace

// The bytes the channel takes up in a sample. A bit field counts the whole integer it lies in, so
// a one-bit flag in a u16 still has size 2.
std::size_t Channel::size() const {
    for (const TypeName& tn : type_names)
        if (tn.type == type) return tn.size;
    return 0;
}

// The sample must reach at least offset + size() bytes, as indexing a span is not checked. The
// reader holds each channel to sample_size, and check_sample_size() compares that with the size a
// log really has.
double Channel::decode(std::span<const uint8_t> sample) const {
    const std::size_t n = size();
    uint32_t raw = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Bytes are taken from the most significant down, whatever the order. For a little-endian
        // u16 at offset 4 holding 34 12 in hex, sample[5] comes first and then sample[4], giving
        // 0x1234, or 4660.
        const uint8_t b = sample[offset + (big_endian ? i : n - 1 - i)];
        raw = raw << 8 | b;
    }
    double value = 0;
    if (bit) {
        // Shifting a 32-bit value by 32 is undefined, so the full width gets its mask directly.
        // Width 3 gives (1 << 3) - 1 = 7; with bit 4, raw 0x5A becomes 5. A field is unsigned even
        // when its type is signed.
        const uint32_t mask = width >= 32 ? ~0U : (1U << width) - 1;
        value = (raw >> *bit) & mask;
    } else {
        switch (type) {
        case ChannelType::u8:
        case ChannelType::u16:
        case ChannelType::u32:
            value = raw;
            break;
        case ChannelType::s8:
            // Narrowing brings back the sign: raw 0xFE becomes -2, where the unsigned value would
            // be 254. The 16-bit case works the same way.
            value = static_cast<int8_t>(raw);
            break;
        case ChannelType::s16:
            value = static_cast<int16_t>(raw);
            break;
        case ChannelType::s32:
            value = static_cast<int32_t>(raw);
            break;
        case ChannelType::f32:
            // The bits are reinterpreted, not converted: raw 0x3F800000 is 1.0.
            value = std::bit_cast<float>(raw);
            break;
        }
    }
    return value * multiplier + add;
}

std::string Channel::heading() const {
    return units.empty() ? name : name + " (" + units + ")";
}

// True when every decoded value is a whole number and is to be shown without decimals. An integer
// or bit field times a whole multiplier plus a whole add stays whole; a multiplier of 0.1 or an
// add of 0.5 makes this false.
bool Channel::whole() const {
    return type != ChannelType::f32 && digits == 0 && multiplier == std::trunc(multiplier) &&
           add == std::trunc(add);
}

// The groups come first in file order, then each channel that no group lists gets a plot of its
// own, titled with its heading. Channels with plot off are left out, and a group left empty by
// that is dropped.
std::vector<ChannelGroup> Definition::plot_groups() const {
    std::vector<ChannelGroup> plots;
    std::vector<bool> placed(channels.size());
    for (const ChannelGroup& g : groups) {
        ChannelGroup drawn{g.title, {}};
        for (const std::size_t i : g.channels) {
            // Marked before plot is looked at: being listed is what counts as placed. A channel in
            // two groups is drawn in both.
            placed[i] = true;
            if (channels[i].plot) drawn.channels.push_back(i);
        }
        if (!drawn.channels.empty()) plots.push_back(std::move(drawn));
    }
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (!placed[i] && channels[i].plot) plots.push_back({channels[i].heading(), {i}});
    return plots;
}

// Gives the position that groups and tables store, or nothing. The first match is the only one in
// a loaded definition, since duplicate names are refused.
std::optional<std::size_t> find_channel(const Definition& def, std::string_view name) {
    for (std::size_t i = 0; i < def.channels.size(); ++i)
        if (def.channels[i].name == name) return i;
    return std::nullopt;
}

// Returns what is wrong, or an empty string. n edges bound n - 1 cells: 0, 10, 20 makes two.
std::string check_edges(const std::vector<double>& edges) {
    if (edges.size() < 2) return "give at least two edges (one cell)";
    if (edges.size() > MAX_TABLE_CELLS + 1)
        return std::to_string(edges.size() - 1) + " cells, more than " +
               std::to_string(MAX_TABLE_CELLS);
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // This has to come before the comparison: one with NaN is false, so NaN would pass as
        // rising. Equal neighbours are refused too, as the cell between them would have no width.
        if (!std::isfinite(edges[i])) return "the edges must be finite numbers";
        if (i > 0 && edges[i] <= edges[i - 1]) return "the edges must rise from first to last";
    }
    return {};
}

// An empty string means the sizes agree; otherwise the text names both sizes and the definition's
// path.
std::string Definition::check_sample_size(std::size_t size) const {
    if (size == sample_size) return {};
    return "samples of " + std::to_string(size) + " bytes, but " + path + " describes samples of " +
           std::to_string(sample_size) + " bytes";
}

namespace {

// A definition is a few kilobytes and two tables deep. Before toml++ sees a
// file, it must be of a size and a nesting that its parser is safe with:
// toml++ makes a table of each part of a dotted key and recurses through
// them, and one long dotted key exhausts the stack.
constexpr std::size_t DEFINITION_MAX_BYTES = 1 << 20;
constexpr int DEFINITION_MAX_DEPTH = 32;

} // namespace

// Runs from the cheap checks to the costly ones: size, then nesting, then the parse, then the
// meaning. On failure error holds the message, which for the last step may be several lines; on
// success it is left untouched.
std::optional<Definition> load_definition(const std::string& path, std::string& error) {
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            error = path + ": cannot open: " + std::strerror(errno);
            return std::nullopt;
        }
        // Read up to one byte past the limit: a device or a pipe has no size.
        text.resize(DEFINITION_MAX_BYTES + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the end and fail bits, which is the normal case, so
        // only bad() counts as a read error. gcount() then gives the bytes that arrived.
        if (in.bad()) {
            error = path + ": cannot read: " + std::strerror(errno);
            return std::nullopt;
        }
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    // The extra byte decides: a file of exactly 1048576 bytes passes, and one byte more is refused
    // without reading the rest.
    if (text.size() > DEFINITION_MAX_BYTES) {
        error = path + ": more than " + std::to_string(DEFINITION_MAX_BYTES >> 10) +
                " KiB; a channel definition is a few kilobytes";
        return std::nullopt;
    }
    if (const uint32_t line = toml_too_deep(text, DEFINITION_MAX_DEPTH); line != 0) {
        error =
            path + ":" + std::to_string(line) + ": tables and arrays nested more than " +
            std::to_string(DEFINITION_MAX_DEPTH) +
            " deep (each part of a dotted key is a table), where a channel definition needs two";
        return std::nullopt;
    }
    // Declared outside the try block because the reader needs it afterwards.
    toml::table root;
    try {
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        error = path + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
                ": " + std::string(e.description());
        return std::nullopt;
    }
    Reader reader(path);
    auto def = reader.read(root);
    if (!def) error = reader.errors();
    return def;
}

} // namespace yurnlog
