// recordings: the log directory as the loggers share it. A recording is a
// regular file named *.yurnlog whose first block is a header; one that a
// logger has open is locked and never taken.
#include "recordings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "yurnlog_format.h"

namespace offload {

namespace {

// Finds the recordings that the manifest does not yet cover, holds them locked while they are
// sent, then notes, deletes and releases them. A file matches a manifest line by name, size and
// modification time together, so one that has changed under the same name waits again. A batch
// goes through read_manifest, waiting, append_sent, remove if wanted, and release. The locked
// descriptors travel inside the Recording entries, so remove has to come before release. Files are
// reached by name relative to the one directory descriptor that open leaves in fd_.
bool is_recording_name(const char* name) {
    const size_t len = std::strlen(name);
    constexpr std::string_view ext = ".yurnlog";
    return name[0] != '.' && len > ext.size() && std::string_view(name + len - ext.size()) == ext;
}

// Compares the start of the first block with the expected title, block size and version lines, and
// its last byte with the end mark. A file shorter than one block gives a short read and is
// refused.
bool header_block(int fd) {
    char block[YURNLOG_BLOCK_SIZE];
    if (pread(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) return false;
    const std::string want = std::string(YURNLOG_HDR_TITLE) + "\n" + YURNLOG_HDR_BLOCK_SIZE +
                             YURNLOG_HDR_BLOCK_SIZE_VALUE + "\n" + YURNLOG_HDR_LOG_VERSION;
    return std::memcmp(block, want.data(), want.size()) == 0 &&
           static_cast<uint8_t>(block[YURNLOG_BLOCK_SIZE - 1]) == YURNLOG_BLOCK_END;
}

// One number for both parts: 5 s and 20 ns give 5000000020. The manifest stores this value, so
// with another unit the lines already written would no longer match their files.
int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// write may take just a part of the text, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other failure gives false, with the first part perhaps already
// in the file.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string line_of(const std::string& name, const SentKey& k) {
    return name + " " + std::to_string(k.size) + " " + std::to_string(k.mtime_ns) + "\n";
}

// Splits at the first two spaces: "a.yurnlog 4096 17" gives the name, size 4096 and time 17. Each
// number must be used up to its last character, so "4096x" is refused. On false, key may already
// be partly filled and must not be used.
bool parse_line(std::string_view line, std::string* name, SentKey* key) {
    const size_t a = line.find(' ');
    if (a == std::string_view::npos || a == 0) return false;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    const std::string_view size = line.substr(a + 1, b - a - 1), mtime = line.substr(b + 1);
    const auto s = std::from_chars(size.data(), size.data() + size.size(), key->size);
    const auto m = std::from_chars(mtime.data(), mtime.data() + mtime.size(), key->mtime_ns);
    if (size.empty() || mtime.empty() || s.ec != std::errc{} || s.ptr != size.end() ||
        m.ec != std::errc{} || m.ptr != mtime.end())
        return false;
    *name = std::string(line.substr(0, a));
    return is_recording_name(name->c_str());
}

// Holds an exclusive lock on the directory for the life of the object, waiting as long as it takes
// to get it. The descriptor outlives the object, so the lock is given back by hand and not by a
// close.
class DirLock {
  public:
    explicit DirLock(int fd) : fd_(fd) {
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~DirLock() { (void)flock(fd_, LOCK_UN); }
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

  private:
    int fd_;
};

} // namespace

bool LogDir::open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        std::cerr << "pellomar-offload: log directory " << path << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    return true;
}

LogDir::~LogDir() {
    if (fd_ >= 0) close(fd_);
}

Manifest LogDir::read_manifest(std::string* last) const {
    Manifest m;
    // A manifest that cannot be opened counts as empty: the recordings here then all look unsent,
    // and `last` keeps what it held.
    const int fd = openat(fd_, MANIFEST_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return m;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string name;
        SentKey key{};
        if (!parse_line(std::string_view(text).substr(start, nl - start), &name, &key)) continue;
        if (last) *last = name;
        // A multimap, since a name can have several lines, one for each state of the file that was
        // sent.
        m.emplace(name, key);
    }
    return m;
}

std::vector<Recording> LogDir::waiting(const Manifest& m, size_t limit, Waiting* w) {
    *w = {};
    // Looked at without opening first: a card of thousands waiting must not
    // need a descriptor each.
    std::vector<Recording> all;
    // closedir also closes the descriptor it was given, so it gets a duplicate and fd_ stays open.
    // The duplicate shares its read position with fd_; without the rewind a second scan would
    // begin where the last one ended.
    DIR* d = fdopendir(dup(fd_));
    if (!d) return all;
    rewinddir(d);
    while (const dirent* e = readdir(d)) {
        struct stat st {};
        if (!is_recording_name(e->d_name) ||
            fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size < static_cast<off_t>(YURNLOG_BLOCK_SIZE))
            continue;
        Recording r{e->d_name, static_cast<uint64_t>(st.st_size), mtime_ns(st),
                    static_cast<uint64_t>(st.st_ino), -1};
        const auto [lo, hi] = m.equal_range(r.name);
        if (std::any_of(lo, hi, [&](const auto& kv) {
                return kv.second == SentKey{r.size, r.mtime_ns};
            })) {
            // The caller weighs the manifest's size against this number: with 10 files present it
            // compacts from 85 lines on (more than 2 * 10 + 64).
            ++w->present;
            continue;
        }
        ++w->count;
        w->bytes += r.size;
        all.push_back(std::move(r));
    }
    closedir(d);
    // Files with equal times are ordered by name, so that the order does not hang on readdir.
    std::sort(all.begin(), all.end(), [](const Recording& a, const Recording& b) {
        return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.name < b.name;
    });
    // The oldest that are closed recordings, held while they are sent.
    std::vector<Recording> out;
    for (Recording& r : all) {
        // The limit counts recordings taken, not looked at: files skipped below use up no place in
        // the batch.
        if (out.size() == limit) break;
        // The name may stand for something else since the scan. O_NONBLOCK keeps the open from
        // hanging on a FIFO, and the type is tested again on the descriptor.
        const int fd = openat(fd_, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A logger's exclusive lock makes this fail at once, and the file is left for a later run.
        if (flock(fd, LOCK_SH | LOCK_NB) != 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            !header_block(fd)) {
            close(fd);
            continue;
        }
        // As it is under the lock: the logger may just have closed it.
        r = {r.name, static_cast<uint64_t>(st.st_size), mtime_ns(st),
             static_cast<uint64_t>(st.st_ino), fd};
        // Size and time may differ from the scan's, so the manifest is asked again with the values
        // read under the lock.
        const auto [lo, hi] = m.equal_range(r.name);
        if (std::any_of(lo, hi, [&](const auto& kv) {
                return kv.second == SentKey{r.size, r.mtime_ns};
            })) {
            close(fd);
            continue;
        }
        out.push_back(std::move(r));
    }
    return out;
}

bool LogDir::append_sent(const std::vector<const Recording*>& sent) {
    if (sent.empty()) return true;
    // Asked before the open below creates the file: a new name lasts through a power cut only once
    // the directory is synced too.
    const bool existed = faccessat(fd_, MANIFEST_NAME, F_OK, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd =
        openat(fd_, MANIFEST_NAME, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    std::string text;
    struct stat st {};
    char lastc = '\n';
    // A line cut short by a power cut stays a line of its own, counting for nothing.
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0 &&
        pread(fd, &lastc, 1, st.st_size - 1) == 1 && lastc != '\n')
        text += '\n';
    for (const Recording* r : sent) text += line_of(r->name, {r->size, r->mtime_ns});
    const bool ok =
        fd >= 0 && write_all(fd, text) && fdatasync(fd) == 0 && (existed || fsync(fd_) == 0);
    // Kept now, because close may overwrite errno before the message is printed.
    const int err = errno;
    if (fd >= 0) close(fd);
    if (!ok)
        std::cerr << "pellomar-offload: " << path_ << "/" << MANIFEST_NAME
                  << ": cannot note what was sent: " << std::strerror(err) << "\n";
    return ok;
}

// Builds the new text from the files on the card, keeping those whose present size and time are in
// the manifest. Lines for older states of a file drop out and repeated ones become one. The last
// line is then the newest recording kept, which read_manifest will report.
void LogDir::compact(const Manifest& m) {
    // Only the lines of recordings still here, as they are now.
    std::string text;
    std::set<std::string> kept;
    DIR* d = fdopendir(dup(fd_));
    if (!d) return;
    rewinddir(d);
    std::vector<std::pair<std::string, SentKey>> lines;
    while (const dirent* e = readdir(d)) {
        struct stat st {};
        if (!is_recording_name(e->d_name) || fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const SentKey now{static_cast<uint64_t>(st.st_size), mtime_ns(st)};
        const auto [lo, hi] = m.equal_range(e->d_name);
        if (std::any_of(lo, hi, [&](const auto& kv) { return kv.second == now; }))
            lines.emplace_back(e->d_name, now);
    }
    closedir(d);
    std::sort(lines.begin(), lines.end(),
              [](const auto& a, const auto& b) { return a.second.mtime_ns < b.second.mtime_ns; });
    for (const auto& [name, key] : lines) text += line_of(name, key);
    const DirLock lock(fd_);
    const int fd =
        openat(fd_, MANIFEST_TMP_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return;
    const bool ok = write_all(fd, text) && fdatasync(fd) == 0;
    close(fd);
    // The rename comes after the sync, so the manifest's name goes from the old text to the whole
    // new one; after a failure the old manifest still stands.
    if (!ok || renameat(fd_, MANIFEST_TMP_NAME, fd_, MANIFEST_NAME) != 0) {
        (void)unlinkat(fd_, MANIFEST_TMP_NAME, 0);
        return;
    }
    (void)fsync(fd_);
}

size_t LogDir::remove(const std::vector<const Recording*>& sent) {
    size_t removed = 0;
    {
        const DirLock lock(fd_);
        for (const Recording* r : sent) {
            struct stat st {};
            // Inode, size and time must be those of the file that was sent, so a new file under
            // the same name stays. The lock is raised from shared to exclusive on the recording's
            // own descriptor, where its own shared lock is not in the way.
            if (fstatat(fd_, r->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                static_cast<uint64_t>(st.st_ino) != r->ino ||
                static_cast<uint64_t>(st.st_size) != r->size || mtime_ns(st) != r->mtime_ns ||
                flock(r->fd, LOCK_EX | LOCK_NB) != 0)
                continue;
            if (unlinkat(fd_, r->name.c_str(), 0) == 0)
                ++removed;
            else
                std::cerr << "pellomar-offload: cannot delete " << path_ << "/" << r->name << ": "
                          << std::strerror(errno) << "\n";
        }
    }
    if (removed > 0) (void)fsync(fd_);
    return removed;
}

// Descriptors become -1, so a second call closes nothing; names and sizes stay readable.
void LogDir::release(std::vector<Recording>& recordings) {
    for (Recording& r : recordings)
        if (r.fd >= 0) {
            close(r.fd);
            r.fd = -1;
        }
}

} // namespace offload
