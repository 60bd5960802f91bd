// http_rules: the decisions of pellomar-web that take outside input, kept
// apart from the server so that each is one small function: which names are
// recordings, how one is opened, what a Range header asks for, whether a key
// is the key, where to listen.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>

namespace pellomar_web {

// The longest name served: the logger's names are about 40 characters.
inline constexpr std::size_t MAX_NAME = 96;
inline constexpr std::string_view LOG_SUFFIX = ".yurnlog";

// A recording's file name as the logger makes them: letters, digits, '-',
// '_' and '.', beginning with a letter or digit, no "..", ending ".yurnlog".
// Nothing else in the directory is ever served (its order file, temporary
// files, whatever else lies there).
[[nodiscard]] bool is_recording_name(std::string_view name);

// Opens the recording `name` of the directory for reading, relative to the
// directory and without following a symlink; -1 (errno set) for anything
// that is not a regular file there. `st` is the opened file's.
[[nodiscard]] int open_recording(int dirfd, std::string_view name, struct stat& st);

// A single byte range of a file of `size` bytes: "bytes=A-B", "bytes=A-",
// "bytes=-N". None for a header that asks for several ranges or is not
// understood (served whole, as HTTP allows); `unsatisfiable` when it is
// understood but lies past the end.
struct ByteRange {
    uint64_t first = 0;
    uint64_t length = 0;
    bool unsatisfiable = false;
};
[[nodiscard]] std::optional<ByteRange> parse_range(std::string_view header, uint64_t size);

// Compares in time that depends only on the lengths, so that a wrong key
// tells nothing of the right one by how fast it is refused.
[[nodiscard]] bool same_key(std::string_view given, std::string_view key);

// "ADDR:PORT" or "[ADDR6]:PORT"; port 0 takes any free one.
struct Listen {
    sockaddr_storage addr{};
    socklen_t length = 0;
    bool loopback = false;
};
[[nodiscard]] std::optional<Listen> parse_listen(std::string_view text, std::string& error);

// "Mon, 04 Jan 2027 00:51:00 GMT".
[[nodiscard]] std::string http_date(std::time_t t);
// The file's version: its inode, size and modification time, so that a
// recording that grew is a new version (a resumed download must not mix them).
[[nodiscard]] std::string entity_tag(const struct stat& st);

} // namespace pellomar_web
