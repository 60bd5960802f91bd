// recordings: what in the log directory waits to be sent, and the manifest
// of what was sent (.Pellomar-sent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace offload {

inline constexpr char MANIFEST_NAME[] = ".Pellomar-sent";
inline constexpr char MANIFEST_TMP_NAME[] = ".Pellomar-sent.new";

// A closed recording, open and held with a shared lock while it is sent:
// a logger holds its open recording with an exclusive one, and deletes only
// what it can lock alone.
struct Recording {
    std::string name;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint64_t ino = 0;
    int fd = -1;
};

// The manifest's lines: one a recording sent, "NAME SIZE MTIME_NS", the
// size and modification time telling that recording from a later one of
// the same name. A line cut short by a power cut (no line feed, or not of
// that form) counts for nothing.
struct SentKey {
    uint64_t size;
    int64_t mtime_ns;
    bool operator==(const SentKey&) const = default;
};
using Manifest = std::multimap<std::string, SentKey>;

class LogDir {
  public:
    // The directory open; false with the reason said.
    bool open(const std::string& path);
    ~LogDir();
    const std::string& path() const { return path_; }

    // The manifest as it is on the card, with the name of its last line.
    Manifest read_manifest(std::string* last = nullptr) const;
    // The closed recordings, oldest first, that the manifest does not name
    // as they are now: at most `limit`, each open and locked; what waits in
    // all (the recording under way too) in `w`.
    struct Waiting {
        size_t present = 0; // manifest lines that name a recording here
        size_t count = 0;
        uint64_t bytes = 0;
    };
    std::vector<Recording> waiting(const Manifest& m, size_t limit, Waiting* w);
    // Adds the recordings, written in one piece and synced (and the
    // directory too when the manifest is new). false with the reason said.
    bool append_sent(const std::vector<const Recording*>& sent);
    // Rewrites the manifest without the lines of recordings that are gone,
    // made whole under another name first.
    void compact(const Manifest& m);
    // Deletes the recordings, with the directory locked as the loggers lock
    // it, each only while it is the file that was sent and nobody else holds
    // it. The number deleted.
    size_t remove(const std::vector<const Recording*>& sent);
    // Closes the recordings' descriptors (their locks with them).
    static void release(std::vector<Recording>& recordings);

  private:
    std::string path_;
    int fd_ = -1;
};

} // namespace offload
