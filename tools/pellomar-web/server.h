// server: pellomar-web's HTTP side, on libmicrohttpd's own event loop (one
// thread serves every connection; an event stream waits suspended, costing
// nothing, until the feed has more for it).
//
// Safe by construction: GET and HEAD only; only the routes below, the
// recordings among them by a name that is_recording_name accepts and opened
// relative to the directory; URLs are never unescaped (no recording's name
// needs it, so "%2e%2e" is a name like any other and is not found); limits on
// the request, the connections, the time a client may idle and the time it
// may take to send its request.
//
//   /                       the recordings, newest first, and the card's free space
//   /live                   the recording being made, drawn as it comes
//   /live/events            its Server-Sent Events
//   /recordings/NAME.yurnlog   the file, with Range, ETag and Last-Modified
//   /recordings/NAME.csv       `yurnlog csv` of it (--channels DEF when given)
//   /recordings/NAME.html      `yurnlog report` of it (needs --channels)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels.h"
#include "http_rules.h"
#include "live.h"
#include "report.h"
#include "summaries.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace pellomar_web {

// Every limit, named, with its value.
inline constexpr unsigned MAX_CONNECTIONS = 32;
inline constexpr unsigned MAX_CONNECTIONS_PER_PEER = 24;
// The request line and headers, each connection.
inline constexpr std::size_t CONNECTION_MEMORY = std::size_t{16} * 1024;
inline constexpr std::size_t MAX_URL = 512;
// A request's line and headers are to be whole within this of the
// connection's accept, however slowly they trickle in (the idle timeout
// alone lets a client that sends a byte every 14 s hold a connection for
// ever). A browser sends them, under 2 KiB with the key's cookie, in the
// first segments after the handshake: on poor Wi-Fi with a round trip of a
// second, TCP resends a lost segment after about 3 s and again 6 s later, so
// a request whose first two copies are lost still arrives within 10 s.
// One deadline a connection is enough: libmicrohttpd closes each one after
// its response (it does for a response queued in the handler's first call,
// as every one here is), so no later request can trickle in.
inline constexpr unsigned REQUEST_DEADLINE_S = 10;
inline constexpr unsigned IDLE_TIMEOUT_S =
    15;                                 // a client that sends or takes nothing for so long goes
inline constexpr unsigned MAX_JOBS = 2; // CSV and report pages being made at once
// What the system may hold for a client that does not take it: a stream
// whose client stops reading fills this, then idles out.
inline constexpr int SEND_BUFFER = 128 * 1024;
// What the server takes at once from a page being made, and from the ring
// for an event stream.
inline constexpr std::size_t JOB_BLOCK = std::size_t{64} * 1024;
inline constexpr std::size_t STREAM_BLOCK = std::size_t{16} * 1024;

struct Settings {
    std::string dir;
    int dirfd = -1;
    Listen listen;
    std::optional<std::string> channels_path;
    const yurnlog::Definition* def = nullptr;
    std::string key; // empty: no key asked (loopback)
    const yurnlog::ReportLibrary* library = nullptr;
};

class Server {
  public:
    Server(Settings settings, Feed& feed);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    [[nodiscard]] bool start(std::string& error);
    // Stops serving; false when a page maker was still at work after ten
    // seconds (it holds this server: the process is then to end at once).
    [[nodiscard]] unsigned port() const; // the port listened on
    bool stop();

    // The main loop's: the pipes of CSV and report pages that wait for
    // their maker, and the wake-up when that list changes.
    struct Waiting {
        int fd;
        MHD_Connection* connection;
    };
    [[nodiscard]] std::vector<Waiting> waiting();
    void ready(MHD_Connection* c); // its pipe has something (or its end)
    [[nodiscard]] int wake_fd() const { return wake_fd_; }
    // The main loop's, twice a second or more: closes the connections whose
    // request is overdue (libmicrohttpd finds them shut and ends them).
    void expire();

    // Internals the callbacks reach (public for them alone).
    int handle(MHD_Connection* c, const char* url, const char* method);
    void want(int fd, MHD_Connection* c);
    void job_done();
    void opened(MHD_Connection* c, void** socket_context);
    void closed(void* socket_context);
    void request_came(MHD_Connection* c); // its headers are whole

  private:
    int route(MHD_Connection* c, const std::string& url, bool head);
    int listing(MHD_Connection* c);
    int download(MHD_Connection* c, const std::string& name);
    int made(MHD_Connection* c, const std::string& name, bool csv, bool head);
    int events(MHD_Connection* c);

    Settings s_;
    Feed& feed_;
    MHD_Daemon* daemon_ = nullptr;
    std::string live_page_;
    std::mutex mutex_;
    Summaries summaries_;
    std::vector<Waiting> waiting_;
    int wake_fd_ = -1;
    std::atomic<unsigned> jobs_{0};
    std::condition_variable jobs_cv_;

    // Each open connection, for its request's deadline; the entry lives
    // until libmicrohttpd tells of its close, which it does before closing
    // the socket: under the lock, `fd` is the connection's own.
    struct Open {
        int fd;
        std::string peer;
        std::chrono::steady_clock::time_point due;
        bool requested = false; // its headers came: served from then on
        bool shut = false;
    };
    std::mutex open_mutex_;
    std::list<Open> open_;
};

} // namespace pellomar_web
