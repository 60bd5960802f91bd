// http_rules: see http_rules.h.
#include "http_rules.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace pellomar_web {

// The name needs at least one character before the suffix. A letter or digit must come first,
// which rules out hidden files and names that look like options; '/' and the zero byte fail the
// character test.
bool is_recording_name(std::string_view name) {
    if (name.size() <= LOG_SUFFIX.size() || name.size() > MAX_NAME) return false;
    if (name.substr(name.size() - LOG_SUFFIX.size()) != LOG_SUFFIX) return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(name.front())) return false;
    for (const char c : name)
        if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
    return name.find("..") == std::string_view::npos;
}

// On success the caller owns the descriptor, and st describes the very file that was opened, not
// whatever may later bear the name.
int open_recording(int dirfd, std::string_view name, struct stat& st) {
    if (!is_recording_name(name)) {
        errno = ENOENT;
        return -1;
    }
    // The name holds no '/', so O_NOFOLLOW on its one component keeps the
    // opening inside the directory; O_NONBLOCK, so that a FIFO planted under
    // a recording's name cannot hold the server.
    const std::string n(name);
    const int fd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // A directory, FIFO or device is reported as if it were absent. errno is set after the close,
    // which could otherwise overwrite it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}

namespace {

// Nineteen digits at most reach 9999999999999999999, which still fits in 64 bits. Signs, blanks
// and trailing characters are refused, since from_chars must consume the whole text.
std::optional<uint64_t> number(std::string_view s) {
    uint64_t v = 0;
    if (s.empty() || s.size() > 19) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

} // namespace

// Three results: nullopt for a header that is malformed or lists several ranges, a range with its
// third member true for one that the file cannot satisfy, and otherwise a first byte and a length
// within the file.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (header.substr(0, unit.size()) != unit) return std::nullopt;
    header.remove_prefix(unit.size());
    const std::size_t dash = header.find('-');
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos)
        return std::nullopt;
    const std::string_view a = header.substr(0, dash);
    const std::string_view b = header.substr(dash + 1);
    ByteRange r;
    if (a.empty()) { // the last N bytes
        const auto n = number(b);
        if (!n) return std::nullopt;
        if (*n == 0 || size == 0) return ByteRange{0, 0, true};
        // Asking for more than there is gives the whole file: "bytes=-500" of 300 bytes starts at
        // 0 with length 300; of 1000 bytes, it starts at 500.
        r.length = std::min(*n, size);
        r.first = size - r.length;
        return r;
    }
    const auto first = number(a);
    if (!first) return std::nullopt;
    // An open end means the last byte; the test for zero keeps size - 1 from wrapping round.
    std::optional<uint64_t> last = size == 0 ? 0 : size - 1;
    if (!b.empty()) {
        last = number(b);
        if (!last || *last < *first) return std::nullopt;
    }
    // Also catches every start in an empty file, so size - 1 below is sound.
    if (*first >= size) return ByteRange{0, 0, true};
    r.first = *first;
    // Both ends are inclusive, hence the + 1: "bytes=900-5000" of 1000 bytes gives 999 - 900 + 1 =
    // 100.
    r.length = std::min(*last, size - 1) - *first + 1;
    return r;
}

// An empty key matches nothing, not even an empty one given. The loop runs over the whole key and
// gathers differences without stopping early, so the time taken does not tell how many leading
// characters were right.
bool same_key(std::string_view given, std::string_view key) {
    if (key.empty()) return false;
    unsigned char diff = given.size() == key.size() ? 0 : 1;
    for (std::size_t i = 0; i < key.size(); ++i)
        diff |= static_cast<unsigned char>(key[i] ^ (i < given.size() ? given[i] : 0));
    return diff == 0;
}

std::optional<Listen> parse_listen(std::string_view text, std::string& error) {
    Listen l;
    std::string host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:8080" the bracket closes at 4, giving "::1" and "8080".
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            error = "expected [ADDRESS]:PORT";
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else {
        // The last colon parts the port, so an IPv6 address without brackets is split there too.
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "expected ADDRESS:PORT";
            return std::nullopt;
        }
        host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    const auto port = number(port_text);
    if (!port || *port > 65535) {
        error = std::string(port_text) + ": no port (0 to 65535; 0 for any free one)";
        return std::nullopt;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&l.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&l.addr);
    // inet_pton takes numeric addresses only; a name such as "localhost" ends in the error below.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(*port));
        l.length = sizeof(sockaddr_in);
        l.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(*port));
        l.length = sizeof(sockaddr_in6);
        l.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
        error = host + ": no IPv4 or IPv6 address";
        return std::nullopt;
    }
    return l;
}

// Broken down as UTC, to agree with the literal GMT: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf, n);
}

// The quotes belong to the tag. Inode, size and modification time change it when a file is
// replaced or grows; inode 255, 4096 bytes, 16 s and 10 ns give "ff-1000-10.a". The longest
// possible text fits the buffer, so n is its true length.
std::string entity_tag(const struct stat& st) {
    char buf[96];
    const int n = std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx.%lx\"",
                                static_cast<unsigned long long>(st.st_ino),
                                static_cast<unsigned long long>(st.st_size),
                                static_cast<unsigned long long>(st.st_mtim.tv_sec),
                                static_cast<unsigned long>(st.st_mtim.tv_nsec));
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace pellomar_web
