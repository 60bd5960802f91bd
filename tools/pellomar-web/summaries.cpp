// summaries: see summaries.h.
#include "summaries.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_rules.h"
#include "recording.h"

namespace pellomar_web {

namespace {

// Turns the figures of one read into display text; gaps become "none", or the count, a comma and
// their total length, so two gaps begin "2, ".
Summary summary_of(const yurnlog::Recording& r) {
    Summary s;
    s.start = yurnlog::start_text(r);
    s.duration = yurnlog::seconds_text(r.duration_s());
    s.samples = std::to_string(r.summary.samples);
    s.gaps = r.gaps.empty()
                 ? "none"
                 : std::to_string(r.gaps.size()) + ", " +
                       yurnlog::seconds_text(yurnlog::seconds_of(r.gap_total_ms())) + " in all";
    s.defects = std::to_string(r.summary.defects);
    return s;
}

// Nanoseconds count too, so a file rewritten at the same size within one second still shows as
// changed.
bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// The thread starts inside the initializer list, so run() may begin before the constructor ends:
// whatever it uses must be declared ahead of thread_.
Summaries::Summaries(int dirfd) : dirfd_(dirfd), thread_([this] { run(); }) {}

Summaries::~Summaries() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool Summaries::list(std::vector<ListedRecording>& out) {
    out.clear();
    // Opening "." gives a descriptor with its own read position, which closedir can close while
    // dirfd_ stays open.
    const int fd = ::openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
        // fdopendir takes over the descriptor only when it succeeds.
        if (fd >= 0) ::close(fd);
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        if (!is_recording_name(e->d_name)) continue;
        struct stat st {};
        // A file that vanished since readdir is passed over, and so is a symlink, since it is not
        // followed.
        if (::fstatat(dirfd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back({e->d_name, st.st_mtim, st.st_size, std::nullopt});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(), [](const ListedRecording& a, const ListedRecording& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
        // Names break ties, so equal times still give a fixed order.
        return a.name > b.name;
    });
    bool stale = false;
    {
        const std::lock_guard lock(mutex_);
        // Built afresh from the listing, so entries of deleted files drop out at the swap below.
        std::map<std::string, Kept> kept;
        for (ListedRecording& r : out) {
            Kept& k = kept[r.name];
            if (const auto old = kept_.find(r.name); old != kept_.end()) k = old->second;
            if (k.size != r.size || !same_time(k.mtime, r.mtime)) k.current = false;
            stale = stale || !k.current;
            // A changed file keeps showing its former summary until run() has read it again.
            r.summary = k.summary;
        }
        kept_ = std::move(kept);
    }
    if (stale) wake_.notify_all();
    return true;
}

void Summaries::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto next = std::find_if(kept_.begin(), kept_.end(),
                                       [](const auto& k) { return !k.second.current; });
        if (next == kept_.end()) {
            wake_.wait(lock);
            if (stop_) return;
            continue;
        }
        if (stop_) return;
        // Copied, because list() may replace the map once the lock is released for the slow read.
        const std::string name = next->first;
        lock.unlock();
        // Read as opened: relative to the directory, no symlink followed.
        struct stat st {};
        std::optional<Summary> summary;
        const int fd = open_recording(dirfd_, name, st);
        if (fd >= 0) {
            // The path through /proc names the descriptor already open, so a file renamed or
            // replaced meanwhile does not matter.
            summary = summary_of(
                yurnlog::read_recording("/proc/self/fd/" + std::to_string(fd), nullptr, false));
            ::close(fd);
        }
        lock.lock();
        if (stop_) return;
        // Searched anew, as `next` may be dangling by now; a recording no longer listed loses its
        // result.
        const auto k = kept_.find(name);
        if (k == kept_.end()) continue;
        // As it was when opened: one that grows is read again at the next
        // listing that finds it changed.
        k->second.summary = summary;
        // Size as opened, not as listed: listed at 100 bytes, opened at 150 and found at 180 next
        // time, it is read again.
        k->second.size = st.st_size;
        k->second.mtime = st.st_mtim;
        // Set even when the open failed, or the search above would pick this entry again at once,
        // without end.
        k->second.current = true;
    }
}

} // namespace pellomar_web
