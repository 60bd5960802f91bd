// toml_depth: how deep a TOML text nests, told before the parser sees it,
// because the parser recurses through every part of a dotted key and one
// long key would exhaust the stack.
#pragma once

#include <cstdint>
#include <string_view>

namespace yurnlog {

// The line at which the text nests tables and arrays deeper than `limit`
// (each part of a dotted key a table, each array or inline table one
// more), or 0. It knows just enough TOML to skip strings and comments and to
// tell a key from a value; what else is wrong is the parser's to say.
[[nodiscard]] uint32_t toml_too_deep(std::string_view text, int limit);

} // namespace yurnlog
