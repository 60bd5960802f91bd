// toml_depth: how deep a TOML text nests, told before the parser sees it.
#include "toml_depth.h"

#include <cstddef>
#include <vector>

namespace yurnlog {

// The end of the string that starts at text[i] (its last quote), the lines
// it spans counted into `line`.
static std::size_t string_end(std::string_view text, std::size_t i, uint32_t& line) {
    const char quote = text[i];
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    const std::string_view end = text.substr(i, 3) == triple ? triple : text.substr(i, 1);
    for (i += end.size(); i < text.size() && text.substr(i, end.size()) != end; ++i) {
        if (text[i] == '\n') ++line;
        if (quote == '"' && text[i] == '\\') ++i; // an escape: \" ends nothing
    }
    i += end.size() - 1;
    // """a"""" ends in a quote of the string and then the three.
    while (end.size() == 3 && i + 1 < text.size() && text[i + 1] == quote) ++i;
    return i;
}

uint32_t toml_too_deep(std::string_view text, int limit) {
    enum class At : uint8_t { line_start, header, key, value };
    struct Open {
        bool table; // '{', or '['
        int depth;
    };
    std::vector<Open> open; // the arrays and inline tables of a value
    At at = At::line_start;
    uint32_t line = 1;
    int header = 0; // the depth of the last [table] header
    int parts = 0;  // of the header or key being read
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            if (open.empty()) at = At::line_start;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        if (at == At::line_start) {
            at = c == '[' ? At::header : At::key;
            parts = 1;
            if (at == At::header) {
                while (i + 1 < text.size() && text[i + 1] == '[') ++i;
                continue;
            }
        }
        if (c == '"' || c == '\'') {
            i = string_end(text, i, line);
            continue;
        }
        // The depth around the key being read, or of a value that opens here.
        const int around = open.empty() ? header : open.back().depth;
        const bool in_array = !open.empty() && !open.back().table;
        int depth = 0;
        switch (at) {
        case At::line_start:
            break;
        case At::header:
            if (c == '.') ++parts;
            if (c == ']') {
                header = parts;
                at = At::value; // nothing more on the line
            }
            depth = parts;
            break;
        case At::key:
            if (c == '.') ++parts;
            if (c == '=') at = At::value;
            if (c == '}' && !open.empty()) open.pop_back(); // {} or {a = 1, }
            depth = around + parts;
            break;
        case At::value:
            if (c == '[' || c == '{') {
                depth = in_array ? around + 1 : around + parts;
                open.push_back({c == '{', depth});
                at = c == '{' ? At::key : At::value;
                parts = 1;
            } else if ((c == ']' || c == '}') && !open.empty()) {
                open.pop_back();
            } else if (c == ',' && !open.empty() && open.back().table) {
                at = At::key;
                parts = 1;
            }
            break;
        }
        if (depth > limit) return line;
    }
    return 0;
}

} // namespace yurnlog
