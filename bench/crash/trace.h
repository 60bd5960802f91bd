// crash trace: what fs_trace recorded of the logger on the card, read back.
//
// One operation a line, in the order they were made: the writes with their
// bytes, the syncs, the directory's changes. A deleted file's inode number
// is given to a later one, so files are told apart by their creation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crash {

enum class Kind {
    Create,
    Tmpfile,
    Write,
    Trunc,
    Fsync,
    Fdatasync,
    Dirsync,
    Rename,
    Link,
    Unlink,
    Close
};

struct Op {
    Kind kind{};
    int64_t t = 0;    // ns since the trace's first operation
    uint64_t ino = 0; // the file: 1 for the first one made, 2 for the next...
    int64_t off = 0;  // write: offset; trunc: length
    std::string data;
    std::string name, name2;
    std::string text; // the trace line without its bytes

    bool is_meta() const {
        return kind == Kind::Create || kind == Kind::Rename || kind == Kind::Link ||
               kind == Kind::Unlink;
    }
    bool is_data() const { return kind == Kind::Write || kind == Kind::Trunc; }
    bool is_file_sync() const { return kind == Kind::Fsync || kind == Kind::Fdatasync; }
};

// The operations of the trace file at path; throws on a line that is not one.
std::vector<Op> read_trace(const std::string& path);

// "1.234 s" for a time in nanoseconds.
std::string seconds(int64_t ns);

} // namespace crash
