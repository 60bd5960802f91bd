// settings: every setting from the file first, then from the command line.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <toml++/toml.h>

#include "pellomar_version.h"

namespace offload {

namespace {

// Turns the arguments and an optional TOML file into one Settings value, or prints the reason why
// not. The file is read before the options are gone through, so whatever the command line sets
// replaces the file's value. Destinations and rates from both sources pass the same checks. The
// paths of the key, the known hosts and the state directory are worked out by the functions below
// when somebody asks for them, not during parsing.
constexpr std::string_view HELP = R"(usage: pellomar-offload [OPTION]... DIR
       pellomar-offload --setup USER@HOST[:PATH] [OPTION]...

Sends the closed recordings in the log directory DIR that wait to the
destination with rsync over ssh, once, and exits: 0 when everything was sent
or nothing waited, 75 when the destination could not be reached (or is
waited out after earlier tries), 1 with the reason otherwise. A recording
counts as sent once the far side holds it whole (size and checksum); its
name goes into DIR/.Pellomar-sent.

  --config FILE       settings file (default /etc/pellomar/offload.toml;
                      a missing default file is no error)
  --dest USER@HOST:PATH
                      the destination (PATH under rrsync's folder: empty)
  --port N            ssh port (default 22)
  --identity KEY      ssh key (default STATE/id_ed25519)
  --known-hosts FILE  the pinned host key (default STATE/known_hosts)
  --rate-limit RATE   at most RATE KiB/s (rsync's --bwlimit; K, M suffixes)
  --remove-sent       delete each recording once the far side holds it
  --state-dir STATE   back-off state and the default key (default
                      $STATE_DIRECTORY, else /var/lib/pellomar-offload)
  --setup USER@HOST[:PATH]
                      make the key, pin the far side's host key after
                      showing its fingerprint, write the destination into
                      the settings file and print the far side's line for
                      authorized_keys (PATH: the folder it may write in)
  --help, --version
)";

// Just ASCII letters and digits pass, whatever the locale, with a few signs, and some more of them
// in a path. Spaces, quotes, colons and @ are refused in both cases, which parse_destination
// counts on.
bool name_char(char c, bool path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '.' || c == '_' || c == '-') return true;
    return path && (c == '/' || c == '~' || c == '+' || c == ',');
}

// An empty string passes, so a caller that needs a name must test for that itself.
bool all_name_chars(const std::string& s, bool path) {
    for (const char c : s)
        if (!name_char(c, path)) return false;
    return true;
}

// Digits with at most one suffix letter: "500" and "2M" pass; "M", "1.5M" and "10KB" do not.
bool usable_rate(const std::string& s) {
    if (s.empty()) return false;
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return false;
    return digits == s.size() ||
           (digits + 1 == s.size() && std::string_view("KkMm").find(s.back()) != std::string::npos);
}

// The whole text must be the number: "22x" stops early and is refused, as is " 22", since
// from_chars skips no spaces. "70000" is read well enough but fails the range test.
std::optional<int> parse_port(const std::string& s) {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
    return v;
}

// The settings file: every key known, every value of its type, or the file
// and line named.
bool read_config(Settings& s) {
    toml::table root;
    try {
        root = toml::parse_file(s.config);
    } catch (const toml::parse_error& e) {
        std::cerr << "pellomar-offload: " << s.config << ":" << e.source().begin.line << ": "
                  << e.description() << "\n";
        return false;
    }
    bool ok = true;
    // Prints the complaint and lets the loop go on, so that one run names all the bad settings in
    // the file; the false comes at the end.
    const auto fail = [&](const toml::node& n, const std::string& key, const char* what) {
        std::cerr << "pellomar-offload: " << s.config << ":" << n.source().begin.line << ": " << key
                  << ": " << what << "\n";
        ok = false;
    };
    for (const auto& [key, node] : root) {
        const std::string k(key.str());
        if (k == "destination") {
            const auto v = node.value<std::string>();
            // Here the colon is required, though the path after it may be empty: "u@h:" passes and
            // "u@h" does not.
            if (v) s.dest = parse_destination(*v, false);
            if (!v || !s.dest)
                fail(node, k, "not USER@HOST:PATH (letters, digits, . _ - in names)");
        } else if (k == "port") {
            const auto v = node.value<int64_t>();
            if (v && *v >= 1 && *v <= 65535)
                s.port = static_cast<int>(*v);
            else
                fail(node, k, "not a port number (1 to 65535)");
        } else if (k == "identity" || k == "known_hosts") {
            const auto v = node.value<std::string>();
            if (v && !v->empty())
                (k == "identity" ? s.identity : s.known_hosts) = *v;
            else
                fail(node, k, "not a path");
        } else if (k == "rate_limit") {
            // Takes a bare number, 500, or a string, "2M". A negative number fits neither test and
            // ends in the complaint.
            if (const auto n = node.value<int64_t>(); n && *n >= 0) {
                s.rate_limit = std::to_string(*n);
            } else if (const auto t = node.value<std::string>(); t && usable_rate(*t)) {
                s.rate_limit = *t;
            } else {
                fail(node, k, "not a rate in KiB/s (a number, or with K or M)");
            }
        } else if (k == "delete_when_sent") {
            const auto v = node.value<bool>();
            if (v)
                s.remove_sent = *v;
            else
                fail(node, k, "not true or false");
        } else if (k == "connect_timeout") {
            const auto v = node.value<int64_t>();
            if (v && *v >= 1 && *v <= 600)
                s.connect_timeout = static_cast<int>(*v);
            else
                fail(node, k, "not a number of seconds (1 to 600)");
        } else {
            fail(node, k,
                 "not a setting (destination, port, identity, known_hosts, rate_limit, "
                 "delete_when_sent, connect_timeout)");
        }
    }
    return ok;
}

} // namespace

// Splits at the first @ and the first colon after it: "u@h:/a" gives user u, host h and path /a. A
// second @ or colon ends up in the host or the path, where the character check refuses it, so an
// IPv6 address cannot be given as the host. With path_optional, "u@h" passes and leaves the path
// empty.
std::optional<Destination> parse_destination(const std::string& text, bool path_optional) {
    const size_t at = text.find('@');
    if (at == std::string::npos || at == 0) return std::nullopt;
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos && !path_optional) return std::nullopt;
    Destination d;
    d.user = text.substr(0, at);
    d.host = text.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1);
    if (colon != std::string::npos) d.path = text.substr(colon + 1);
    // A leading dash would be read as an option by ssh or rsync.
    if (d.host.empty() || d.user[0] == '-' || d.host[0] == '-' || d.path.starts_with("-") ||
        !all_name_chars(d.user, false) || !all_name_chars(d.host, false) ||
        !all_name_chars(d.path, true))
        return std::nullopt;
    return d;
}

std::string state_dir(const Settings& s) {
    if (!s.state_dir.empty()) return s.state_dir;
    const char* env = std::getenv("STATE_DIRECTORY");
    // systemd sets this variable for a unit with a state directory, and joins several with colons;
    // the first one counts, so "/a:/b" gives "/a".
    if (env && *env) {
        const std::string all(env);
        return all.substr(0, all.find(':'));
    }
    return DEFAULT_STATE_DIR;
}

// Since the default is worked out on each call, --state-dir moves the default key along with it,
// while a path that was given stays as it is. known_hosts_path works the same way.
std::string identity_path(const Settings& s) {
    return s.identity.empty() ? state_dir(s) + "/id_ed25519" : s.identity;
}

std::string known_hosts_path(const Settings& s) {
    return s.known_hosts.empty() ? state_dir(s) + "/known_hosts" : s.known_hosts;
}

// Fills in p.settings only at the very end, when all checks have passed. The earlier returns leave
// it empty, and main then exits with p.exit_status: 2 for a wrong command line, 1 for a settings
// file that cannot be used.
Parsed parse_command_line(const std::vector<std::string>& args) {
    Parsed p;
    // Each complaint goes through here and is returned by the caller at once, so the command line
    // stops at its first mistake, unlike the settings file.
    const auto usage = [&](const std::string& what) {
        std::cerr << "pellomar-offload: " << what << " (pellomar-offload --help)\n";
        p.exit_status = 2;
        p.settings.reset();
        return p;
    };
    // The file first, so that the command line wins whatever the order.
    Settings s;
    // Finds --config wherever it stands, the last one winning. A --config without a value is
    // passed over here and refused in the main loop.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--config") {
            s.config = args[i + 1];
            s.config_given = true;
        }
    // The open only tells whether the file is there. The default file may be missing without a
    // word; one named by --config must open.
    if (FILE* f = std::fopen(s.config.c_str(), "r")) {
        std::fclose(f);
        if (!read_config(s)) {
            p.exit_status = 1;
            return p;
        }
    } else if (s.config_given) {
        std::perror(("pellomar-offload: " + s.config).c_str());
        p.exit_status = 1;
        return p;
    }

    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // After "--" a directory name may begin with a dash. An empty argument lands here too but
        // leaves the directory empty, so on its own it ends in the "no log directory" message.
        if (options_done || a.empty() || a[0] != '-') {
            if (!s.directory.empty()) return usage("one log directory only: " + a);
            s.directory = a;
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "--help") {
            std::cout << HELP;
            return p;
        }
        if (a == "--version") {
            std::cout << "pellomar-offload " << PELLOMAR_VERSION << "\n";
            return p;
        }
        if (a == "--remove-sent") {
            s.remove_sent = true;
            continue;
        }
        // --config is listed so that the loop steps over its value; the value itself was dealt
        // with above.
        static const std::vector<std::string> with_value = {
            "--config",      "--dest",  "--port",      "--identity",
            "--known-hosts", "--setup", "--state-dir", "--rate-limit"};
        if (std::find(with_value.begin(), with_value.end(), a) == with_value.end())
            return usage("unknown option " + a);
        if (i + 1 >= args.size()) return usage(a + " needs a value");
        // Whatever follows the option is its value, even a word that begins with a dash.
        const std::string& v = args[++i];
        if (a == "--dest") {
            s.dest = parse_destination(v, false);
            if (!s.dest)
                return usage("--dest " + v +
                             " is not USER@HOST:PATH (letters, digits, . _ - in the names)");
        } else if (a == "--port") {
            const auto port = parse_port(v);
            if (!port) return usage("--port " + v + " is not a port number (1 to 65535)");
            s.port = *port;
        } else if (a == "--identity") {
            s.identity = v;
        } else if (a == "--known-hosts") {
            s.known_hosts = v;
        } else if (a == "--state-dir") {
            s.state_dir = v;
        } else if (a == "--rate-limit") {
            if (!usable_rate(v)) return usage("--rate-limit " + v + " is not a rate in KiB/s");
            s.rate_limit = v;
        } else if (a == "--setup") {
            // Parsed only as a check, so that a bad destination stops here; what is kept is the
            // text as given.
            if (!parse_destination(v, true))
                return usage("--setup " + v + " is not USER@HOST[:PATH]");
            s.setup = v;
        }
    }
    // main calls run_setup when --setup is given, so a directory and a destination are demanded
    // only for a sending run.
    if (s.setup.empty() && s.directory.empty()) return usage("no log directory given");
    if (s.setup.empty() && !s.dest)
        return usage("no destination: --dest USER@HOST:PATH, or destination in " + s.config +
                     " (pellomar-offload --setup USER@HOST makes both)");
    // Paths go into ssh's command line as rsync splits it: quotes would end them.
    for (const std::string* path : {&s.identity, &s.known_hosts, &s.state_dir})
        if (path->find_first_of("'\"") != std::string::npos)
            return usage("a path with a quote in it cannot be given to ssh: " + *path);
    p.settings = s;
    return p;
}

} // namespace offload
