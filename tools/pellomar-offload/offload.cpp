// offload: one run. The recordings that wait are sent in one rsync run,
// then the far side is asked which it holds whole; only those go into the
// manifest (and, with --remove-sent, off the card). What went wrong is said
// once, with the destination, and again at most once an hour; an
// unreachable destination is tried again after a wait that grows, unless
// the network changed.
#include "offload.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backoff.h"
#include "recordings.h"
#include "transfer.h"

namespace offload {

namespace {

std::string count_of(size_t n) {
    return std::to_string(n) + (n == 1 ? " recording" : " recordings");
}

std::string what_went_wrong(const Settings& s, const Outcome& o, size_t sent) {
    const std::string d = s.dest->text();
    switch (o.problem) {
    case Problem::unreachable:
        return d + " cannot be reached (" + o.detail +
               "); trying again now and then, and saying so again in an hour if it lasts";
    case Problem::host_key:
        return "the host key of " + s.dest->host + " (port " + std::to_string(s.port) +
               ") is not the one pinned in " + known_hosts_path(s) +
               ": it changed, or was never pinned (pellomar-offload --setup); nothing sent to " +
               d + " (" + o.detail + ")";
    case Problem::refused:
        return d + " refused the key " + identity_path(s) + " (" + o.detail +
               "): the far side's authorized_keys must hold its public key, " + identity_path(s) +
               ".pub; nothing sent";
    case Problem::full:
        return d + " is full (" + o.detail + "); " + count_of(sent) +
               " arrived whole before it filled, the rest wait";
    case Problem::other:
    case Problem::none:
        break;
    }
    return "sending to " + d + " failed: " + o.detail;
}

class StateLock {
  public:
    explicit StateLock(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
    ~StateLock() {
        if (fd_ >= 0) close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    // false when another run holds it; true also when there is no lock to
    // be had (a state directory that cannot be written).
    bool take() const { return fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) == 0; }

  private:
    int fd_;
};

// Recordings sent in a run at most: each is held open (and locked) while
// it is sent, and the names go to rsync in one list.
constexpr size_t BATCH = 256;

struct Sent {
    size_t count = 0;
    uint64_t bytes = 0;
    size_t removed = 0;
    std::string last;
};

// Sends the batch; what the far side holds whole goes into the manifest
// (and off the card with --remove-sent).
Sent send_batch(const Settings& s, LogDir& dir, const std::vector<Recording>& batch,
                Outcome* outcome) {
    std::vector<std::string> names;
    for (const Recording& r : batch) names.push_back(r.name);
    *outcome = send_files(s, dir.path(), names);
    std::vector<const Recording*> sent;
    // What arrived whole counts, even when the run failed part-way: the
    // far side is asked of every file that rsync did not send and check
    // in a run that ended well (it had them already, or the run failed).
    if (outcome->problem == Problem::none || outcome->problem == Problem::full ||
        outcome->problem == Problem::other) {
        std::set<std::string> whole = outcome->sent_and_checked;
        std::vector<std::string> ask;
        for (const std::string& n : names)
            if (!whole.count(n)) ask.push_back(n);
        if (!ask.empty()) {
            Outcome check;
            whole.merge(confirmed_whole(s, dir.path(), ask, &check));
            if (outcome->problem == Problem::none) *outcome = check;
        }
        for (const Recording& r : batch)
            if (whole.count(r.name)) sent.push_back(&r);
        for (const Recording& r : batch)
            if (outcome->problem == Problem::none && !whole.count(r.name)) {
                outcome->problem = Problem::other;
                outcome->detail = "the far side holds another file named " + r.name +
                                  " (an earlier recording of that name?), which is not "
                                  "replaced; this one waits";
            }
    }
    Sent done;
    if (!dir.append_sent(sent)) {
        if (outcome->problem == Problem::none) {
            outcome->problem = Problem::other;
            outcome->detail = "the manifest could not be written";
        }
        return done;
    }
    for (const Recording* r : sent) {
        ++done.count;
        done.bytes += r->size;
        done.last = r->name;
    }
    if (s.remove_sent) done.removed = dir.remove(sent);
    return done;
}

} // namespace

int run_offload(const Settings& s) {
    LogDir dir;
    if (!dir.open(s.directory)) return 1;
    const std::string state = state_dir(s);
    (void)mkdir(state.c_str(), 0700);
    const StateLock lock(state + "/offload.lock");
    if (!lock.take()) return EXIT_UNREACHABLE; // another run is sending
    const std::string state_path = state + "/offload.state";
    BackoffState st = load_backoff(state_path);
    const int64_t now = time(nullptr);
    const uint64_t net = network_fingerprint();
    // By hand (on a terminal), a try is always made and everything said.
    const bool by_hand = isatty(STDERR_FILENO) == 1;
    if (!by_hand && st.failures > 0 && now < st.next_try && net == st.network)
        return EXIT_UNREACHABLE;

    std::string last_sent;
    Outcome outcome;
    size_t sent_count = 0, removed = 0, left = 0;
    uint64_t sent_bytes = 0, left_bytes = 0;
    bool compacted = false, any_waited = false;
    // A batch at a time, oldest first, until nothing waits or a batch fails.
    for (;;) {
        const Manifest manifest = dir.read_manifest(&last_sent);
        LogDir::Waiting w;
        std::vector<Recording> batch = dir.waiting(manifest, BATCH, &w);
        left = w.count;
        left_bytes = w.bytes;
        if (!compacted && manifest.size() > 2 * w.present + 64) dir.compact(manifest);
        compacted = true;
        if (batch.empty()) break;
        any_waited = true;
        const Sent done = send_batch(s, dir, batch, &outcome);
        LogDir::release(batch);
        sent_count += done.count;
        sent_bytes += done.bytes;
        removed += done.removed;
        left -= done.count;
        left_bytes -= done.bytes;
        if (!done.last.empty()) last_sent = done.last;
        if (outcome.problem != Problem::none || done.count == 0) break;
    }

    bool tell = true;
    if (outcome.problem != Problem::none) {
        st.failures += 1;
        st.next_try =
            now + std::min<int64_t>(FIRST_WAIT_S << std::min<uint32_t>(st.failures - 1, 16),
                                    LONGEST_WAIT_S);
        st.network = net;
        tell = by_hand || st.problem != static_cast<int>(outcome.problem) ||
               now - st.told >= TELL_AGAIN_S;
        if (tell) {
            std::cerr << "pellomar-offload: " << what_went_wrong(s, outcome, sent_count) << "\n";
            st.told = now;
        }
        st.problem = static_cast<int>(outcome.problem);
    } else {
        st = {};
    }
    if (!save_backoff(state_path, st) && tell)
        std::cerr << "pellomar-offload: cannot keep what the tries found in " << state_path << ": "
                  << std::strerror(errno) << "\n";

    // The last line in the journal, which systemctl status shows.
    if (!any_waited) {
        std::cout << "nothing closed waits to be sent to " << s.dest->text()
                  << "; the last sent: " << (last_sent.empty() ? "none" : last_sent) << "\n";
    } else if (tell || sent_count > 0) {
        std::cout << "sent " << count_of(sent_count) << " (" << sent_bytes << " bytes) to "
                  << s.dest->text();
        if (removed > 0) std::cout << ", " << removed << " deleted here";
        std::cout << "; the last sent: " << (last_sent.empty() ? "none" : last_sent) << "; ";
        if (left == 0)
            std::cout << "nothing waits\n";
        else
            std::cout << count_of(left) << " (" << left_bytes << " bytes) wait\n";
    }
    switch (outcome.problem) {
    case Problem::none:
        return 0;
    case Problem::unreachable:
        return EXIT_UNREACHABLE;
    default:
        return 1;
    }
}

} // namespace offload
