// crash trace: what fs_trace recorded of the logger on the card, read back.
#include "trace.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace crash {

namespace {

// Parses the trace line by line into Op records for the state builder. read_trace picks the fields
// by the kind of each line, decodes a write's hex through from_hex, makes times relative to the
// first line and replaces inode numbers with file numbers of its own. The readable text of each
// operation is rebuilt with the same file numbers, so that messages and data agree.
std::string from_hex(const std::string& h) {
    // A lone last digit is dropped; the length check in read_trace then finds the data short.
    std::string out(h.size() / 2, '\0');
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
    return out;
}

} // namespace

// Throws runtime_error on a line without a time and a known kind. A path that cannot be opened
// gives an empty list.
std::vector<Op> read_trace(const std::string& path) {
    std::vector<Op> ops;
    std::ifstream in(path);
    std::string line;
    int64_t t0 = -1;
    std::map<uint64_t, uint64_t> file_of;
    uint64_t files = 0;
    static const std::map<std::string, Kind> kinds{
        {"create", Kind::Create},   {"tmpfile", Kind::Tmpfile}, {"write", Kind::Write},
        {"trunc", Kind::Trunc},     {"fsync", Kind::Fsync},     {"fdatasync", Kind::Fdatasync},
        {"dirsync", Kind::Dirsync}, {"rename", Kind::Rename},   {"link", Kind::Link},
        {"unlink", Kind::Unlink},   {"close", Kind::Close}};
    while (std::getline(in, line)) {
        std::istringstream s(line);
        int64_t t = 0;
        std::string word;
        if (!(s >> t >> word) || !kinds.contains(word))
            throw std::runtime_error(path + ": not a trace line: " + line.substr(0, 80));
        Op op;
        op.kind = kinds.at(word);
        // The first line sets the zero, so its own time becomes 0.
        if (t0 < 0) t0 = t;
        op.t = t - t0;
        switch (op.kind) {
        case Kind::Create:
        case Kind::Link:
            s >> op.ino >> op.name;
            break;
        case Kind::Tmpfile:
        case Kind::Fsync:
        case Kind::Fdatasync:
        case Kind::Close:
            s >> op.ino;
            break;
        case Kind::Write: {
            size_t len = 0;
            std::string hex;
            s >> op.ino >> op.off >> len >> hex;
            op.data = from_hex(hex);
            if (op.data.size() != len) throw std::runtime_error(path + ": a write's bytes are cut");
            break;
        }
        case Kind::Trunc:
            s >> op.ino >> op.off;
            break;
        case Kind::Rename:
            s >> op.name >> op.name2;
            break;
        case Kind::Unlink:
            s >> op.name;
            break;
        case Kind::Dirsync:
            break;
        }
        // The line without its time, and a write's without its bytes.
        op.text = line.substr(line.find(' ') + 1);
        if (op.kind == Kind::Write) op.text.erase(op.text.rfind(' '));
        // A deleted file's inode number is given to a later one: files are
        // told apart by their creation.
        if (op.kind == Kind::Create || op.kind == Kind::Tmpfile) file_of[op.ino] = ++files;
        if (op.ino != 0) {
            // A file first met without its creation gets a number here. Numbers start at 1, which
            // leaves 0 for operations that carry no file.
            if (!file_of.contains(op.ino)) file_of[op.ino] = ++files;
            op.ino = file_of[op.ino];
            // Searches from just after the kind and its space, so it finds the end of the inode:
            // "write 81 0 4" becomes "write file 1 0 4", and "close 81", with nothing after it,
            // "close file 1".
            const auto rest = op.text.find(' ', word.size() + 1);
            op.text = word + " file " + std::to_string(op.ino) +
                      (rest == std::string::npos ? "" : op.text.substr(rest));
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// Rounds to milliseconds: 1234567890 gives "1.235 s".
std::string seconds(int64_t ns) {
    char b[32];
    snprintf(b, sizeof b, "%.3f s", static_cast<double>(ns) / 1e9);
    return b;
}

} // namespace crash
