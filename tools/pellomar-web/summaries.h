// summaries: what the listing shows of each recording (start, duration,
// samples, gaps, defects), read on a thread of its own. Reading a card of
// long recordings takes a while: the page lists every recording at once,
// with the figures of those read so far, and never holds up the streams.
#pragma once

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellomar_web {

struct Summary {
    std::string start, duration, samples, gaps, defects;
};

struct ListedRecording {
    std::string name;
    timespec mtime{};
    int64_t size = 0;
    std::optional<Summary> summary; // none until it has been read
};

class Summaries {
  public:
    explicit Summaries(int dirfd);
    ~Summaries();
    Summaries(const Summaries&) = delete;
    Summaries& operator=(const Summaries&) = delete;

    // The recordings of the directory, newest first; those that are new or
    // changed since they were read are read again, behind this call (a
    // changed one keeps its old figures until then). False, errno set, when
    // the directory cannot be read.
    [[nodiscard]] bool list(std::vector<ListedRecording>& out);

  private:
    struct Kept {
        int64_t size = -1; // as read
        timespec mtime{};
        std::optional<Summary> summary;
        bool current = false; // as listed last
    };
    void run();

    int dirfd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Kept> kept_;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace pellomar_web
