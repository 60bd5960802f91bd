// pellomar-web: the board's web page. The recordings of the logger's
// directory to look at and take away, and the one being made drawn live;
// a program of its own beside the logger, which it only reads.
//
//   pellomar-web [--listen ADDR:PORT] [--channels DEF] [--key-file FILE] DIR
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

#include "http_rules.h"
#include "live.h"
#include "report.h"
#include "server.h"

namespace {

// Reads the options, opens what the server needs and then runs the one loop that drives the feed
// and the server's timed work. HTTP requests are answered on the server's own thread; this loop
// follows the directory, resumes connections whose page has more to send, closes late ones and
// reports to systemd. Settings, definition and library are prepared before the feed and the
// server, which keep pointers to them. The loop ends when a signal arrives through the signalfd,
// and the server is then stopped.
constexpr const char* usage =
    R"(Usage: pellomar-web [--listen ADDR:PORT] [--channels DEF] [--key-file FILE] DIR
Serve the recordings of the logger's directory DIR on a web page: the list
of recordings (/), each one's file, CSV and report, and the recording being
made, drawn as it is recorded (/live).

      --listen ADDR:PORT  where to listen (default 127.0.0.1:8080); an address
                          beyond loopback (0.0.0.0:8080 for the car's Wi-Fi)
                          asks every browser for the access key
      --channels DEF      draw and export the samples as the channels of DEF
      --key-file FILE     the access key (default /etc/pellomar/web-key):
                          open http://ADDRESS:PORT/?key=KEY once, and the
                          browser keeps it
  -h, --help              show this help
)";

// Read only when the address is beyond loopback and no --key-file was given.
constexpr const char* DEFAULT_KEY_FILE = "/etc/pellomar/web-key";

// Monotonic, so that setting the board's clock neither stretches nor cuts the silence and
// heartbeat times. 12 s and 345678901 ns give 12345.
int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Returns the exit status, so that main can print and leave in one statement.
int fail(const std::string& what) {
    std::fprintf(stderr, "pellomar-web: %s\n", what.c_str());
    return 2;
}

// The key: the file's first line, which must be long enough to guess at no
// better than at random.
bool read_key(const std::string& path, std::string& key, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot read the access key: " + std::strerror(errno);
        return false;
    }
    // An empty file leaves the key empty, which the length check below refuses.
    std::getline(in, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
    // The key travels both in a URL's query and in a cookie, unescaped. '&' would end the
    // argument, '#' would start a fragment that browsers do not send, '+' and '%' have meanings of
    // their own in a query, and ';' would end the cookie's value.
    for (const char c : key)
        if (c <= ' ' || c == ';' || c == ',' || c == '"' || c == '\\' || c == '%' || c == '&' ||
            c == '+' || c == '#' || static_cast<unsigned char>(c) >= 0x7f) {
            error = path + ": the key may hold letters, digits and '-', '_', '.' only";
            return false;
        }
    // Counted after the trailing blanks are gone: 16 characters pass, 15 do not.
    if (key.size() < 16) {
        error = path + ": the key is shorter than 16 characters";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string listen_text = "127.0.0.1:8080";
    std::optional<std::string> channels, key_file;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and steps over it. At the end of the line
        // it returns false, and the option falls through to the error below.
        const auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            return 0;
        }
        std::optional<std::string> v;
        const bool taken = (a == "--listen" && value(v)) ||
                           (a == "--channels" && value(channels)) ||
                           (a == "--key-file" && value(key_file));
        if (v) listen_text = *v;
        if (taken) continue;
        if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "pellomar-web: %s: unknown option, or its value is missing\n%s",
                         a.c_str(), usage);
            return 2;
        } else {
            dirs.push_back(a);
        }
    }
    if (dirs.size() != 1) {
        std::fprintf(stderr, "pellomar-web: expected one directory\n%s", usage);
        return 2;
    }
    pellomar_web::Settings s;
    s.dir = dirs[0];
    std::string error;
    const auto listen = pellomar_web::parse_listen(listen_text, error);
    if (!listen) return fail("--listen " + listen_text + ": " + error);
    s.listen = *listen;
    // On loopback without --key-file the key stays empty, and an empty key makes the server ask
    // for none.
    if (!s.listen.loopback || key_file) {
        if (!read_key(key_file.value_or(DEFAULT_KEY_FILE), s.key, error)) return fail(error);
    }
    s.dirfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dirfd < 0) return fail(s.dir + ": cannot open the directory: " + std::strerror(errno));
    std::optional<yurnlog::Definition> def;
    if (channels) {
        def = yurnlog::load_definition(*channels, error);
        if (!def) return fail(error);
        s.channels_path = channels;
        // Points into def, which is declared before the feed and the server and so outlives both.
        s.def = &*def;
    }
    yurnlog::ReportLibrary library;
    // Not fatal: the list, files, CSV and live figures work without charts, and s.library stays
    // null to say so.
    if (yurnlog::load_report_library(library, error))
        s.library = &library;
    else
        std::fprintf(stderr, "pellomar-web: %s; no charts\n", error.c_str());

    // SIGTERM and SIGINT end the loop; SIGPIPE would end the page makers
    // whose reader went away.
    ::signal(SIGPIPE, SIG_IGN);
    // Blocked before the server starts its threads, which inherit the mask; otherwise a signal
    // could be delivered to one of them and end the process there.
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    const int sfd = ::signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
    // The logger's new recordings and its appends, as they happen.
    pellomar_web::Feed feed(s.dir, s.def);
    if (!feed.start(error)) return fail(error);
    // Asked now, because s is moved from on the next line.
    const bool keyed = !s.key.empty();
    // Declared after the feed, so it is destroyed first: its connections still use the feed while
    // they close.
    pellomar_web::Server server(std::move(s), feed);
    if (!server.start(error)) return fail("--listen " + listen_text + ": " + error);
    // The address as listened on (port 0 names a free port).
    const std::string host = listen_text.substr(0, listen_text.rfind(':'));
    listen_text = host + ":" + std::to_string(server.port());
    std::printf("pellomar-web: serving %s on http://%s/%s\n", dirs[0].c_str(), listen_text.c_str(),
                keyed ? " (the access key is asked for)" : "");
    // Output to a pipe or a file is buffered, and the line would otherwise wait there while the
    // program runs.
    std::fflush(stdout);

    uint64_t watchdog_us = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdog_us) > 0;
    sd_notify(0, "READY=1");
    int64_t next_beat = 0;
    for (;;) {
        // One snapshot serves the whole round: waiting[i] belongs to fds[i + 3], whatever the
        // server's thread adds meanwhile.
        const auto waiting = server.waiting();
        std::vector<pollfd> fds = {
            {sfd, POLLIN, 0}, {feed.fd(), POLLIN, 0}, {server.wake_fd(), POLLIN, 0}};
        for (const auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
        // The timeout of 500 ms keeps the status events, deadlines and heartbeat going when
        // nothing arrives.
        const int n = ::poll(fds.data(), fds.size(), 500);
        if (n < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
        if (fds[0].revents != 0) break;
        const int64_t now = now_ms();
        // Reading sets the eventfd back to zero; left unread, it would make each later poll return
        // at once. The wake itself only serves to rebuild the list with the new pipe.
        if (fds[2].revents != 0) {
            uint64_t count = 0;
            (void)!::read(server.wake_fd(), &count, sizeof count);
        }
        for (std::size_t i = 3; i < fds.size(); ++i)
            if (fds[i].revents != 0) server.ready(waiting[i - 3].connection);
        // Before tick(), so that a block which has just landed counts in the silence that is
        // reported.
        feed.update(now);
        feed.tick(now);
        server.expire();
        if (now >= next_beat) {
            if (watchdog) sd_notify(0, "WATCHDOG=1");
            const std::string current = feed.current();
            const std::string status = "serving " + listen_text + ": " +
                                       std::to_string(feed.streams()) + " live clients" +
                                       (current.empty() ? "" : ", following " + current);
            sd_notify(0, ("STATUS=" + status).c_str());
            // Half the watchdog's time, in ms, but at most a second: 30 s would give 15000 and is
            // cut to 1000, while 1 s gives 500.
            next_beat = now + std::min<int64_t>(1000, static_cast<int64_t>(watchdog_us / 2000));
        }
    }
    sd_notify(0, "STOPPING=1");
    // Jobs still running use the server, the definition and the library; leaving without
    // destructors keeps these in place under them to the end.
    if (!server.stop()) std::_Exit(0);
    return 0;
}
