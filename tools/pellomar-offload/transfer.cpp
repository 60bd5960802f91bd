// transfer: two runs of rsync, each given the names on its standard input
// (NUL-separated), never on a command line a shell would read.
//
// The sending run compresses (rsync picks zstd where both sides have it),
// keeps what a cut transfer brought so that the next run goes on from
// there, and syncs each file on the far side before it takes its name. The
// part is kept under the recording's own name (--partial), not in a folder
// of its own (--partial-dir): rrsync hands rsync such a folder as a
// /proc/self/fd path, and rsync's receiver then deletes the part instead of
// moving it there. Only the checking run says what the far side holds whole.
#include "transfer.h"

#include <algorithm>
#include <cctype>

#include "child.h"

namespace offload {

namespace {

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// rsync's words for its commonest statuses, for when its messages are lost
// with the line (a far side that fills can end before its words arrive).
std::string status_meaning(int status) {
    switch (status) {
    case 11:
        return " (error in file I/O on either side)";
    case 12:
        return " (error in rsync protocol data stream)";
    case 23:
        return " (partial transfer due to error)";
    default:
        return "";
    }
}

// ssh's and rsync's own words, read for what went wrong.
Outcome judge(const ChildResult& r) {
    Outcome o;
    o.status = r.status;
    if (r.status == 0) return o;
    const std::string err = lower(r.err);
    const auto has = [&](const char* text) { return err.find(text) != std::string::npos; };
    if (has("host identification has changed") || has("host key verification failed") ||
        has("no matching host key")) {
        o.problem = Problem::host_key;
    } else if (has("permission denied (") || has("too many authentication failures")) {
        o.problem = Problem::refused;
    } else if (has("no space left on device") || has("disk quota exceeded")) {
        o.problem = Problem::full;
    } else if (has("connection refused") || has("timed out") || has("no route to host") ||
               has("network is unreachable") || has("could not resolve hostname") ||
               has("name or service not known") || has("temporary failure in name resolution") ||
               has("connection reset") || has("connection closed by") || has("broken pipe") ||
               r.status == 255 || r.status == 30 || r.status == 35) {
        o.problem = Problem::unreachable;
    } else {
        o.problem = Problem::other;
    }
    // The line that says it: the first of ssh's or rsync's that is not
    // rsync's closing summary.
    size_t start = 0;
    std::string first;
    for (size_t nl; start < r.err.size(); start = nl + 1) {
        nl = r.err.find('\n', start);
        if (nl == std::string::npos) nl = r.err.size();
        std::string line = r.err.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.find_first_not_of('@') == std::string::npos) continue;
        const std::string l = lower(line);
        const bool wanted = o.problem == Problem::full ? l.find("no space") != std::string::npos
                            : o.problem == Problem::host_key ? l.find("host") != std::string::npos
                                                             : true;
        if (first.empty() && wanted) first = line;
    }
    o.detail = first.empty()
                   ? "rsync exit status " + std::to_string(r.status) + status_meaning(r.status)
                   : first;
    return o;
}

std::vector<std::string> common_args(const Settings& s) {
    std::vector<std::string> a = {"rsync",
                                  "--times",
                                  "--files-from=-",
                                  "--from0",
                                  "--timeout=" +
                                      std::to_string(std::max(60, 6 * s.connect_timeout)),
                                  "--rsh=" + ssh_command(s)};
    return a;
}

// The named files whose line in rsync's "%i|%n" output starts so.
std::set<std::string> itemized(const std::string& out, const std::vector<std::string>& names,
                               const char* start_of_line) {
    const std::set<std::string> asked(names.begin(), names.end());
    std::set<std::string> found;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = out.substr(start, nl - start);
        const size_t bar = line.find('|');
        if (bar == std::string::npos || !line.starts_with(start_of_line)) continue;
        const std::string name = line.substr(bar + 1);
        if (asked.count(name)) found.insert(name);
    }
    return found;
}

std::string list_of(const std::vector<std::string>& names) {
    std::string input;
    for (const std::string& n : names) {
        input += n;
        input += '\0';
    }
    return input;
}

} // namespace

std::string ssh_command(const Settings& s) {
    // rsync splits this at spaces, keeping quoted words whole; no shell
    // reads it. -F none: only these settings, not the user's.
    std::string c = "ssh -F none -p " + std::to_string(s.port) + " -i " + quoted(identity_path(s)) +
                    " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes" +
                    " -o UserKnownHostsFile=" + quoted(known_hosts_path(s)) +
                    " -o GlobalKnownHostsFile=none -o UpdateHostKeys=no" +
                    " -o ConnectTimeout=" + std::to_string(s.connect_timeout) +
                    " -o ServerAliveInterval=15 -o ServerAliveCountMax=4";
    return c;
}

Outcome send_files(const Settings& s, const std::string& dir,
                   const std::vector<std::string>& names) {
    std::vector<std::string> a = common_args(s);
    for (const char* opt :
         {"--compress", "--partial", "--fsync", "--itemize-changes", "--out-format=%i|%n"})
        a.emplace_back(opt);
    if (!s.rate_limit.empty()) a.push_back("--bwlimit=" + s.rate_limit);
    a.emplace_back("--");
    a.push_back(dir + "/");
    a.push_back(s.dest->text());
    const ChildResult r = run_child(a, list_of(names));
    Outcome o = judge(r);
    // "<f": a file sent. The line comes as it starts, so only a run that
    // ended well says each arrived as it was.
    if (r.status == 0) o.sent_and_checked = itemized(r.out, names, "<f");
    return o;
}

std::set<std::string> confirmed_whole(const Settings& s, const std::string& dir,
                                      const std::vector<std::string>& names, Outcome* outcome) {
    std::vector<std::string> a = common_args(s);
    // Every file named, alike or not ("-ii"): ".f" first says the far
    // side's file has the same size and checksum, nothing to send.
    for (const char* opt : {"--dry-run", "--checksum", "--itemize-changes", "--itemize-changes",
                            "--out-format=%i|%n"})
        a.emplace_back(opt);
    a.emplace_back("--");
    a.push_back(dir + "/");
    a.push_back(s.dest->text());
    const ChildResult r = run_child(a, list_of(names));
    *outcome = judge(r);
    if (r.status != 0) return {};
    return itemized(r.out, names, ".f");
}

} // namespace offload
