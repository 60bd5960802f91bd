// server: see server.h.
#include "server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include "csv_rows.h"
#include "live_page.h"
#include "recording.h"

namespace pellomar_web {

namespace {

// Answers HTTP requests through libmicrohttpd: the list of recordings, each one's file, CSV and
// report, the live page and its events. A request passes on_request(), then handle() for method,
// length and key, then route() to the method that queues the response. CSV and reports are written
// by a detached thread into a pipe; when the pipe is empty the connection is suspended and listed
// in waiting_, and the main loop polls the pipe and calls ready(). mutex_ guards that list and the
// end of jobs, open_mutex_ the connections and their deadlines.
constexpr std::string_view KEY_COOKIE = "pellomar_key";
// The pages carry their script and style inline, so these are allowed and nothing is loaded from
// elsewhere; connect-src lets the live page open its event stream on this server.
constexpr const char* PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The address as text, for messages; it stays "?" when the library gives none or the family is
// neither IPv4 nor IPv6.
std::string peer_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info != nullptr && info->client_addr != nullptr) {
        const sockaddr* a = info->client_addr;
        if (a->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text,
                        sizeof text);
        else if (a->sa_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text,
                        sizeof text);
    }
    return text;
}

// What Server::opened set for the connection.
void* open_of(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? info->socket_context : nullptr;
}

void common_headers(MHD_Response* r) {
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
}

// Gives up this side's reference in either case: the library holds its own while it sends, and if
// queueing failed the response is freed here together with its callback's data. No caller may use
// r afterwards.
int queue(MHD_Connection* c, unsigned status, MHD_Response* r) {
    common_headers(r);
    const MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok == MHD_YES;
}

// The body is copied since callers pass temporaries. no-store keeps lists and refusals from being
// shown again out of a cache.
int text(MHD_Connection* c, unsigned status, const std::string& body,
         const char* type = "text/plain; charset=utf-8") {
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    // "text/html" is nine characters, so a charset behind it does not matter.
    if (std::string_view(type).substr(0, 9) == "text/html")
        MHD_add_response_header(r, "Content-Security-Policy", PAGE_POLICY);
    return queue(c, status, r);
}

// The same answer for an unknown address, a name that is not a recording's and a file that cannot
// be opened.
int not_found(MHD_Connection* c) {
    return text(c, MHD_HTTP_NOT_FOUND, "not found\n");
}

const char* header(MHD_Connection* c, const char* name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

// URLs are taken as they come: no recording's name has an escape, so an
// escaped one is simply not a name.
size_t no_unescape(void* /*cls*/, MHD_Connection* /*c*/, char* s) {
    return std::strlen(s);
}

// libmicrohttpd parses the request line in place and hands the URL over as
// a C string: one that holds a NUL byte of its own would reach the handler
// cut short ("NAME.yurnlog\0.html" as "NAME.yurnlog"). The URL runs up to
// the space before the version, or up to the '?' of its query, whose first
// argument then follows at once; a URL that ends sooner held a NUL.
MHD_Result first_argument(void* cls, MHD_ValueKind /*kind*/, const char* key,
                          const char* /*value*/) {
    auto* first = static_cast<const char**>(cls);
    // Keeps the lowest address, so the result does not depend on the order in which the arguments
    // are visited.
    if (*first == nullptr || key < *first) *first = key;
    return MHD_YES;
}

// For "/a HTTP/1.1" strlen gives 2 and the version starts at url + 3, as it should. With a NUL and
// "b" after "/a" the version starts at url + 5, and the request is refused. With "/a?k=1" it is
// the first key that has to stand at url + 3.
bool holds_nul(MHD_Connection* c, const char* url, const char* version) {
    // The distances mean something only when both pointers lie in the one request buffer;
    // otherwise no judgement is made.
    if (version <= url || version - url > static_cast<std::ptrdiff_t>(CONNECTION_MEMORY))
        return false;
    const std::size_t length = std::strlen(url);
    const char* first = nullptr;
    if (MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &first_argument, &first) == 0)
        return url + length + 1 != version;
    return first != url + length + 1;
}

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char* version, const char* /*upload*/, size_t* /*upload_size*/,
                      void** /*con_cls*/) {
    // Comes before any check: a request that is about to be refused has still arrived whole, and
    // its deadline is over.
    static_cast<Server*>(cls)->request_came(c);
    if (holds_nul(c, url, version))
        return text(c, MHD_HTTP_BAD_REQUEST, "bad request\n") ? MHD_YES : MHD_NO;
    return static_cast<Server*>(cls)->handle(c, url, method) ? MHD_YES : MHD_NO;
}

// The socket context ties the two calls together: opened() stores the address of the connection's
// entry there, and closed() removes the entry by it.
void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<Server*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
        server->opened(c, socket_context);
    else
        server->closed(*socket_context);
}

// The stream of events of one connection.
struct StreamHold {
    Feed* feed;
    std::shared_ptr<Stream> stream;
};

// A result of 0 is allowed here because Feed::read() has then suspended the connection. A negative
// one breaks the response off, after which a browser's EventSource connects again.
ssize_t read_stream(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
    auto* h = static_cast<StreamHold*>(cls);
    const long n = h->feed->read(*h->stream, buf, max);
    return n < 0 ? MHD_CONTENT_READER_END_WITH_ERROR : static_cast<ssize_t>(n);
}

// Runs when the response is destroyed, whether the client left or the feed ended the stream. The
// stream is closed before the count is taken, so that the message no longer includes it.
void free_stream(void* cls) {
    auto* h = static_cast<StreamHold*>(cls);
    h->feed->close(h->stream);
    std::fprintf(stderr, "pellomar-web: %s: closed the live stream (%zu open)\n",
                 h->stream->peer.c_str(), h->feed->streams());
    delete h;
}

// A page being made by a job: the read end of its pipe.
struct JobHold {
    // Needed with the connection so that read_job() can ask the server to wait for the pipe.
    Server* server;
    int fd;
    MHD_Connection* connection;
};

// The pipe's read end does not block. An empty pipe gives EAGAIN, and want() suspends the
// connection before 0 is returned; without that the library would keep asking. Reading 0 bytes
// means that the job has closed its end and the page is complete.
ssize_t read_job(void* cls, uint64_t /*pos*/, char* buf, size_t max) {
    auto* h = static_cast<JobHold*>(cls);
    for (;;) {
        const ssize_t n = ::read(h->fd, buf, max);
        if (n > 0) return n;
        if (n == 0) return MHD_CONTENT_READER_END_OF_STREAM;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return MHD_CONTENT_READER_END_WITH_ERROR;
        h->server->want(h->fd, h->connection);
        return 0;
    }
}

// Closing the read end is also what stops a job whose client has left: its next write fails and is
// raised as WriteFailed.
void free_job(void* cls) {
    auto* h = static_cast<JobHold*>(cls);
    ::close(h->fd);
    delete h;
}

// Decimal units, but MB only from 10485760 bytes on: 999 gives "999 bytes", 1536 "1.5 kB", 5300000
// "5300.0 kB" and 12345678 "12 MB".
std::string size_text(uint64_t bytes) {
    char buf[32];
    if (bytes >= 10u << 20)
        std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 1000)
        std::snprintf(buf, sizeof buf, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    return buf;
}

// A recording's CSV into `out`, the bytes `yurnlog csv --channels DEF`
// writes to a pipe, or without a definition `yurnlog csv` (its rows are
// csv's own); a client that goes away throws WriteFailed.
class CsvRows : public yurnlog::Visitor {
  public:
    // channel_rows_ exists only with a definition; later uses test def_ first and rely on the two
    // going together.
    CsvRows(yurnlog::cli::Output& out, const yurnlog::Definition* def) : out_(out), def_(def) {
        if (def_) channel_rows_.emplace(out, *def_, false);
    }
    [[nodiscard]] bool wants_records() const override { return false; }
    void on_sample(const yurnlog::Sample& s) override {
        // A sample of another size has no meaning in these channels and gets no row; it does not
        // bring out the heading either.
        if (def_ && s.bytes.size() != def_->sample_size) return;
        heading(s.bytes.size());
        if (def_)
            channel_rows_->row(s);
        else
            yurnlog::cli::put_byte_row(out_, s, width_);
    }
    // As wide as the first sample, as csv's header row on a pipe is.
    void heading(std::size_t width) {
        // Called for each sample and once more at the end; only the first call writes and fixes
        // the width.
        if (headed_) return;
        headed_ = true;
        width_ = width;
        if (def_)
            channel_rows_->heading();
        else
            yurnlog::cli::put_byte_heading(out_, width_);
    }

  private:
    yurnlog::cli::Output& out_;
    const yurnlog::Definition* def_;
    std::optional<yurnlog::cli::ChannelRows> channel_rows_;
    bool headed_ = false;
    std::size_t width_ = 0;
};

void write_csv(const std::string& in_path, int out, const yurnlog::Definition* def) {
    // With raise a failed write throws, which takes the job out of the reading at once when the
    // client has gone.
    yurnlog::cli::Output o(out, nullptr, yurnlog::cli::OnFailure::raise);
    CsvRows rows(o, def);
    (void)yurnlog::read_log(in_path, rows, 1);
    // A recording without a usable sample still gets its heading; after any row this does nothing.
    rows.heading(0);
    // Flushed here so that a failure of the last write is met inside the job's try block, and
    // before the job closes the descriptor.
    o.flush();
}

// A recording's report page into `out`.
void write_page(const std::string& in_path, const std::string& name, int out,
                const yurnlog::Definition& def, const yurnlog::ReportLibrary& library) {
    yurnlog::Recording r = yurnlog::read_recording(in_path, &def, true);
    // in_path is a /proc name of a descriptor; the report is given the recording's own name
    // instead.
    r.path = name;
    std::vector<yurnlog::Recording> rs;
    // A recording that cannot be read, or whose samples do not fit the definition, is left out,
    // and the page is made from an empty list.
    if (r.summary.readable() && r.sample_size_error.empty()) rs.push_back(std::move(r));
    const std::string page = yurnlog::report_page(def, rs, library);
    yurnlog::cli::Output o(out, nullptr, yurnlog::cli::OnFailure::raise);
    o.put(page);
    o.flush();
}

} // namespace

// summaries_ is built from s_.dirfd, so s_ has to stay declared ahead of it in the class.
Server::Server(Settings settings, Feed& feed)
    : s_(std::move(settings)), feed_(feed), summaries_(s_.dirfd) {
    live_page_ = live_page(s_.library);
    // Non-blocking, so that neither the server's thread in want() nor the main loop draining it
    // can hang on it.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// stop() does nothing if the server was stopped before. The eventfd is closed after it, since
// want() may write to it as long as the daemon runs.
Server::~Server() {
    (void)stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Server::start(std::string& error) {
    // One internal thread runs the callbacks and handlers, so a slow handler holds up the other
    // clients; this is why pages are made by jobs. Suspending connections has to be allowed here
    // at the start.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    if (s_.listen.addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    const uint16_t port =
        ntohs(s_.listen.addr.ss_family == AF_INET6
                  ? reinterpret_cast<const sockaddr_in6*>(&s_.listen.addr)->sin6_port
                  : reinterpret_cast<const sockaddr_in*>(&s_.listen.addr)->sin_port);
    // A C variadic list: each value must have exactly the type its option expects, and
    // MHD_OPTION_END must close it. The socket address given here, not the port argument, decides
    // where the daemon listens.
    daemon_ = MHD_start_daemon(
        flags, port, nullptr, nullptr, &on_request, this, MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<const sockaddr*>(&s_.listen.addr), MHD_OPTION_CONNECTION_LIMIT,
        MAX_CONNECTIONS, MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_CONNECTIONS_PER_PEER,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT,
        IDLE_TIMEOUT_S, MHD_OPTION_UNESCAPE_CALLBACK, &no_unescape, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, &on_connection, this, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Asks the daemon for the port it bound, which differs from the setting when that was 0. Valid
// only after start() has succeeded.
unsigned Server::port() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
}

// Returns false when jobs are still running after ten seconds. They hold a pointer to this object,
// so the caller must then not destroy it. A call without a running daemon returns true at once.
bool Server::stop() {
    if (daemon_ == nullptr) return true;
    // Suspended connections must be resumed before the daemon stops.
    feed_.stop();
    {
        // want() suspends and ready() resumes under this lock too, so a connection is not resumed
        // twice from the same entry.
        const std::lock_guard lock(mutex_);
        for (const Waiting& w : waiting_) MHD_resume_connection(w.connection);
        waiting_.clear();
    }
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    // The jobs write into pipes whose readers are gone: they end soon.
    std::unique_lock lock(mutex_);
    // job_done() signals at each job's end; the count is tested again after each wake and once
    // more at the timeout.
    return jobs_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return jobs_ == 0; });
}

void Server::opened(MHD_Connection* c, void** socket_context) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    // A fixed size limits how much the kernel queues for a client that reads slowly, so that the
    // rest waits in the ring or the pipe.
    const int size = SEND_BUFFER;
    ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const std::lock_guard lock(open_mutex_);
    // The entry's address goes into the socket context, so open_ must be a container whose
    // elements stay put while others come and go.
    open_.push_back({info->connect_fd, peer_of(c),
                     std::chrono::steady_clock::now() + std::chrono::seconds(REQUEST_DEADLINE_S)});
    *socket_context = &open_.back();
}

void Server::closed(void* socket_context) {
    const std::lock_guard lock(open_mutex_);
    // Compared by address: a null context, from a connection that opened() left unlisted, matches
    // no entry.
    open_.remove_if([&](const Open& o) { return &o == socket_context; });
}

// Marks the connection for good: expire() passes over it from now on, also while it sends a long
// response or waits for another request.
void Server::request_came(MHD_Connection* c) {
    const std::lock_guard lock(open_mutex_);
    if (auto* o = static_cast<Open*>(open_of(c))) o->requested = true;
}

// Called by the main loop in each round. A connection is cut when it has sent no whole request by
// its due time, and o.shut keeps this to one cut and one message.
void Server::expire() {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(open_mutex_);
    for (Open& o : open_) {
        if (o.requested || o.shut || now < o.due) continue;
        // The socket belongs to the library, so it is shut down and not closed: the library sees
        // its end, closes it and reports through closed(), which removes the entry.
        o.shut = true;
        ::shutdown(o.fd, SHUT_RDWR);
        std::fprintf(stderr, "pellomar-web: %s: closed: its request was not whole within %u s\n",
                     o.peer.c_str(), REQUEST_DEADLINE_S);
    }
}

// A copy, so that the main loop can poll without holding the lock the server's thread needs.
std::vector<Server::Waiting> Server::waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
}

// Suspending and listing happen in one locked step: ready() can neither miss the connection nor
// resume it before it is suspended.
void Server::want(int fd, MHD_Connection* c) {
    {
        const std::lock_guard lock(mutex_);
        MHD_suspend_connection(c);
        waiting_.push_back({fd, c});
    }
    // The main loop may be inside poll with a list that lacks this pipe; the write ends that poll
    // and the next one includes it.
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::ready(MHD_Connection* c) {
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [&](const Waiting& w) { return w.connection == c; });
    // The caller works from an older snapshot, so the entry may be gone already.
    if (it == waiting_.end()) return;
    // Removed before the resume, as the connection may soon find its pipe empty again and be
    // listed anew.
    waiting_.erase(it);
    MHD_resume_connection(c);
}

// Counts down and notifies under the lock. stop() can then neither miss the last job nor return,
// and let the server be destroyed, while this call still uses the condition variable.
void Server::job_done() {
    const std::lock_guard lock(mutex_);
    --jobs_;
    jobs_cv_.notify_all();
}

// The checks run from the cheapest on, and the key is checked before route(), so that without it a
// client does not learn which names exist.
int Server::handle(MHD_Connection* c, const char* url_text, const char* method) {
    const std::string_view m = method;
    const bool head = m == MHD_HTTP_METHOD_HEAD;
    if (m != MHD_HTTP_METHOD_GET && !head) {
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Allow", "GET, HEAD");
        // A refused method may bring a body that is not read here, so the connection is not used
        // for another request.
        MHD_add_response_header(r, "Connection", "close");
        return queue(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
    }
    const std::string url = url_text;
    if (url.size() > MAX_URL) return text(c, MHD_HTTP_URI_TOO_LONG, "the address is too long\n");
    if (url.empty() || url.front() != '/') return text(c, MHD_HTTP_BAD_REQUEST, "bad request\n");
    // An empty key means that none is asked for. A wrong key in the address does not shut out a
    // browser whose cookie is right: the cookie is tested next.
    if (!s_.key.empty()) {
        const char* given = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "key");
        const char* cookie =
            MHD_lookup_connection_value(c, MHD_COOKIE_KIND, std::string(KEY_COOKIE).c_str());
        if (given != nullptr && same_key(given, s_.key)) {
            // Taken once: kept in a cookie, and the address loses it (no
            // key in the browser's history or in a link passed on).
            MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            // 31536000 seconds are 365 days. HttpOnly hides the cookie from scripts, and
            // SameSite=Strict keeps it out of requests that other sites start.
            const std::string set = std::string(KEY_COOKIE) + "=" + s_.key +
                                    "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict";
            MHD_add_response_header(r, "Set-Cookie", set.c_str());
            MHD_add_response_header(r, "Location", url.c_str());
            MHD_add_response_header(r, "Cache-Control", "no-store");
            return queue(c, MHD_HTTP_SEE_OTHER, r);
        }
        if (cookie == nullptr || !same_key(cookie, s_.key))
            return text(c, MHD_HTTP_FORBIDDEN,
                        "this page needs its key: open it once as http://ADDRESS/?key=KEY "
                        "(the key is in the board's key file)\n");
    }
    return route(c, url, head);
}

// Matches the exact addresses first, then the names below /recordings/. Only "made" pages and the
// event stream need to know of HEAD; for the others the library itself leaves out the body.
int Server::route(MHD_Connection* c, const std::string& url, bool head) {
    if (url == "/") return listing(c);
    if (url == "/live") return text(c, MHD_HTTP_OK, live_page_, "text/html; charset=utf-8");
    if (url == "/live/events") {
        // Opening a stream for HEAD would register a reader that takes no events.
        if (head) return text(c, MHD_HTTP_OK, "", "text/event-stream");
        return events(c);
    }
    constexpr std::string_view prefix = "/recordings/";
    if (url.compare(0, prefix.size(), prefix) != 0) return not_found(c);
    const std::string file = url.substr(prefix.size());
    for (const std::string_view made_suffix : {".csv", ".html"}) {
        // Strictly longer, so that ".csv" alone does not pass with an empty name.
        if (file.size() > made_suffix.size() &&
            file.compare(file.size() - made_suffix.size(), made_suffix.size(), made_suffix) == 0) {
            // "a1.csv" asks for the CSV of "a1.yurnlog"; it is this rebuilt name that is checked
            // and opened.
            const std::string name =
                file.substr(0, file.size() - made_suffix.size()) + std::string(LOG_SUFFIX);
            if (!is_recording_name(name)) return not_found(c);
            return made(c, name, made_suffix == ".csv", head);
        }
    }
    if (!is_recording_name(file)) return not_found(c);
    return download(c, file);
}

// Sends the file itself, whole or one range of it. The descriptor opened here has to be closed on
// each path until a response takes it over.
int Server::download(MHD_Connection* c, const std::string& name) {
    struct stat st {};
    const int fd = open_recording(s_.dirfd, name, st);
    if (fd < 0) return not_found(c);
    // The size at opening is the size sent: what the logger appends meanwhile is left for a later
    // request, so the length announced stays true.
    const auto size = static_cast<uint64_t>(st.st_size);
    const std::string tag = entity_tag(st);
    const std::string modified = http_date(st.st_mtim.tv_sec);
    // Puts the version headers on the whole file, a part, "not modified" and "range not
    // satisfiable" alike, so that the client can match its copy in each case.
    const auto finish = [&](MHD_Response* r, unsigned status) {
        MHD_add_response_header(r, "ETag", tag.c_str());
        MHD_add_response_header(r, "Last-Modified", modified.c_str());
        MHD_add_response_header(r, "Accept-Ranges", "bytes");
        MHD_add_response_header(r, "Cache-Control", "no-cache");
        return queue(c, status, r);
    };
    // Compared as a whole string: a client that sends back the tag it was given gets 304 without
    // the file.
    if (const char* none_match = header(c, "If-None-Match");
        none_match != nullptr && tag == none_match) {
        ::close(fd);
        return finish(MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT),
                      MHD_HTTP_NOT_MODIFIED);
    }
    std::optional<ByteRange> range;
    if (const char* asked = header(c, "Range"); asked != nullptr) {
        // A range of another version of the file would mix two versions.
        const char* if_range = header(c, "If-Range");
        // Without If-Range the range is taken as asked. If neither the tag nor the date matches,
        // range stays empty and the whole file is sent with 200.
        if (if_range == nullptr || tag == if_range || modified == if_range)
            range = parse_range(asked, size);
    }
    if (range && range->unsatisfiable) {
        ::close(fd);
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        const std::string all = "bytes */" + std::to_string(size);
        MHD_add_response_header(r, "Content-Range", all.c_str());
        return finish(r, MHD_HTTP_RANGE_NOT_SATISFIABLE);
    }
    const uint64_t first = range ? range->first : 0;
    const uint64_t length = range ? range->length : size;
    // From here the response owns fd and closes it when it is destroyed; only if none was created
    // must it be closed by hand.
    MHD_Response* r = MHD_create_response_from_fd_at_offset64(length, fd, first);
    if (r == nullptr) {
        ::close(fd);
        return text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot send the file\n");
    }
    MHD_add_response_header(r, "Content-Type", "application/octet-stream");
    const std::string disposition = "attachment; filename=\"" + name + "\"";
    MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
    if (range) {
        // The last position is inclusive, hence the -1: first 200 and length 100 of 1000 bytes
        // give "bytes 200-299/1000".
        const std::string part = "bytes " + std::to_string(first) + "-" +
                                 std::to_string(first + length - 1) + "/" + std::to_string(size);
        MHD_add_response_header(r, "Content-Range", part.c_str());
    }
    return finish(r, range ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK);
}

// Starts a job that writes the page into a pipe and answers with a response that reads from it.
// The status and headers are queued before the page is finished, so a failure met later can no
// longer change them.
int Server::made(MHD_Connection* c, const std::string& name, bool csv, bool head) {
    // Tested before anything is opened. CSV needs neither the definition nor the library and
    // passes both tests.
    if (!csv && s_.def == nullptr)
        return text(c, MHD_HTTP_NOT_FOUND,
                    "no report without a channel definition (pellomar-web --channels DEF)\n");
    if (!csv && s_.library == nullptr)
        return text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                    "no report: the charting library (libjs-dygraphs) is missing\n");
    struct stat st {};
    const int fd = open_recording(s_.dirfd, name, st);
    if (fd < 0) return not_found(c);
    const char* type = csv ? "text/csv; charset=utf-8" : "text/html; charset=utf-8";
    if (head) {
        ::close(fd);
        return text(c, MHD_HTTP_OK, "", type);
    }
    // fetch_add returns the count before this job: with MAX_JOBS running it returns MAX_JOBS, and
    // job_done() takes the extra one back. Adding first and testing after leaves no gap between
    // the two.
    if (jobs_.fetch_add(1) >= MAX_JOBS) {
        job_done();
        ::close(fd);
        MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Retry-After", "5");
        return queue(c, MHD_HTTP_SERVICE_UNAVAILABLE, r);
    }
    int pipe_fds[2];
    // Only the read end is made non-blocking below. The job's end blocks when the pipe is full, so
    // a slow client slows its job down and the page does not pile up in the pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        job_done();
        ::close(fd);
        return text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "cannot make the page\n");
    }
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    // The commands take paths: the opened file and the pipe are given by
    // their descriptors' names, so that what is read is what was opened.
    std::thread([this, fd, out = pipe_fds[1], name, csv] {
        // The name works only while fd is open in this process, so the thread owns fd and closes
        // it after the reading.
        const std::string in_path = "/proc/self/fd/" + std::to_string(fd);
        try {
            if (csv)
                write_csv(in_path, out, s_.def);
            else
                write_page(in_path, name, out, *s_.def, *s_.library);
        } catch (const yurnlog::cli::WriteFailed&) {
            // The client went away (its pipe's reader is closed): nothing to tell.
        }
        ::close(out);
        ::close(fd);
        // Must stay the thread's last use of the server: once the count is 0, stop() may return
        // and the server be destroyed.
        job_done();
    }).detach();
    // Belongs to the response, whose free_job() closes the read end and deletes it.
    auto* hold = new JobHold{this, pipe_fds[0], c};
    // The length is not known in advance; the library sends the page in pieces as read_job()
    // delivers them, until it reports the end.
    MHD_Response* r =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, JOB_BLOCK, &read_job, hold, &free_job);
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    if (!csv) {
        MHD_add_response_header(r, "Content-Security-Policy", PAGE_POLICY);
    } else {
        // Takes off the suffix that route() put on, so the file saved is "a1.csv" and not
        // "a1.yurnlog.csv".
        const std::string base = name.substr(0, name.size() - LOG_SUFFIX.size());
        const std::string disposition = "attachment; filename=\"" + base + ".csv\"";
        MHD_add_response_header(r, "Content-Disposition", disposition.c_str());
    }
    return queue(c, MHD_HTTP_OK, r);
}

int Server::events(MHD_Connection* c) {
    const char* last = header(c, "Last-Event-ID");
    std::string last_id = last != nullptr ? last : "";
    // A name of at most 96 characters, a slash and a block number of up to 20 digits make 117,
    // below this limit of 120. Anything longer cannot be an id sent from here and counts as none.
    if (last_id.size() > MAX_NAME + 24) last_id.clear();
    // The stream is registered with the feed at once; its place in the ring is fixed before the
    // response is queued. free_stream() undoes this when the response goes.
    auto* hold = new StreamHold{&feed_, feed_.open(c, last_id, peer_of(c))};
    std::fprintf(stderr, "pellomar-web: %s: opened the live stream (%zu open)\n",
                 hold->stream->peer.c_str(), feed_.streams());
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, STREAM_BLOCK,
                                                        &read_stream, hold, &free_stream);
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    return queue(c, MHD_HTTP_OK, r);
}

// Makes the table anew for each request. The summaries come from summaries_, and a recording whose
// summary is not there yet gets a row all the same.
int Server::listing(MHD_Connection* c) {
    std::vector<ListedRecording> rows;
    if (!summaries_.list(rows))
        return text(c, MHD_HTTP_INTERNAL_SERVER_ERROR,
                    "cannot read " + s_.dir + ": " + std::strerror(errno) + "\n");
    std::string free_text = "unknown";
    struct statvfs vfs {};
    // Blocks open to ordinary users times the fragment size: 1000000 blocks of 4096 bytes give
    // "4096 MB". If the call fails the page says "unknown".
    if (::fstatvfs(s_.dirfd, &vfs) == 0)
        free_text = size_text(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize);
    // Asked once, so that the whole page is built against one name even if the logger changes to a
    // new recording meanwhile.
    const std::string live = feed_.current();
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Pellomar recordings</title><style>body{font-family:sans-serif;margin:1em}"
        "table{border-collapse:collapse}td,th{padding:.2em .6em;border-bottom:1px solid #ddd;"
        "text-align:left}td.n{text-align:right}</style></head><body>\n"
        "<h1>Recordings</h1>\n<p><a href=\"/live\">Live view</a> &middot; " +
        std::to_string(rows.size()) + (rows.size() == 1 ? " recording" : " recordings") +
        " &middot; free on the card: " + yurnlog::html(free_text) +
        "</p>\n<table><tr><th>recording</th><th>start</th><th>duration</th><th>samples</th>"
        "<th>gaps</th><th>defects</th><th>size</th><th>downloads</th></tr>\n";
    for (const ListedRecording& row : rows) {
        // Relies on each listed name ending in LOG_SUFFIX; the links for the report, the file and
        // the CSV are built on what is left.
        const std::string base = row.name.substr(0, row.name.size() - LOG_SUFFIX.size());
        const std::string link = "/recordings/" + base;
        page += "<tr><td>";
        // Reports need a definition, so without one the name is plain text and not a link that
        // would lead to 404.
        page += s_.def != nullptr
                    ? "<a href=\"" + link + ".html\">" + yurnlog::html(row.name) + "</a>"
                    : yurnlog::html(row.name);
        if (row.name == live) page += " (being recorded)";
        // The placeholder spans five columns, start to defects, and must be changed along with the
        // table's heading. The size and the links follow in either case.
        if (const auto& f = row.summary)
            page += "</td><td>" + yurnlog::html(f->start) + "</td><td class=\"n\">" +
                    yurnlog::html(f->duration) + "</td><td class=\"n\">" + f->samples +
                    "</td><td>" + yurnlog::html(f->gaps) + "</td><td class=\"n\">" + f->defects;
        else
            page += "</td><td colspan=\"5\">being read (reload to see)";
        page += "</td><td class=\"n\">" +
                yurnlog::html(size_text(static_cast<uint64_t>(row.size))) + "</td><td><a href=\"" +
                link + ".yurnlog\">file</a> <a href=\"" + link + ".csv\">CSV</a></td></tr>\n";
    }
    page += "</table>\n</body></html>\n";
    return text(c, MHD_HTTP_OK, page, "text/html; charset=utf-8");
}

} // namespace pellomar_web
