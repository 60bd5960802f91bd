// setup: the key, the far side's pinned host key, the settings file, and
// the far side's line for authorized_keys.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "offload.h"

namespace offload {

namespace {

// Debian's rsync puts it here; it lets a key write under one folder only.
constexpr char RRSYNC[] = "/usr/bin/rrsync";
// The service's user: its key readable by it alone.
constexpr char SERVICE_USER[] = "pellomar";

// Does nothing unless run as root, since an ordinary user cannot give files away; what is made
// then stays with whoever runs the setup. A system without that user also leaves the owner as it
// is.
void give_to_service_user(const std::string& path) {
    if (geteuid() != 0) return;
    if (const passwd* pw = getpwnam(SERVICE_USER))
        (void)chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// A bare name gives ".", and a file directly under the root gives "/" rather than an empty string:
// "/a/b" gives "/a", "/a" gives "/".
std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// False means the file could not be opened, and *out is then untouched. An empty file counts as
// read, so a caller that needs content must check for it, as run_setup does with the public key.
bool read_file(const std::string& path, std::string* out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// The text goes to a neighbour of the target, so that the rename stays within one file system and
// swaps it in at once: a reader finds the old file or the new one, not half of either. The mode is
// set before the file takes its name.
bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    const std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        // Without the flush, a full disk could go unnoticed here, as the text may still sit in the
        // stream's buffer when its state is tested.
        out.flush();
        if (!out) return false;
    }
    return chmod(tmp.c_str(), mode) == 0 && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The settings file with these keys set, every other line kept.
std::string with_settings(const std::string& text,
                          const std::vector<std::pair<std::string, std::string>>& set) {
    std::string out;
    std::istringstream in(text);
    std::string line;
    // One flag per key: it tells a first occurrence from a repeated one, and the keys found from
    // those still to be appended.
    std::vector<bool> done(set.size());
    while (std::getline(in, line)) {
        const size_t start = line.find_first_not_of(" \t");
        bool replaced = false;
        for (size_t i = 0; i < set.size() && start != std::string::npos; ++i) {
            const std::string& key = set[i].first;
            // The key must open the line, after blanks, and be followed by '='. So "port_x = 1"
            // and "# port = 22" are both kept when "port" is set.
            if (line.compare(start, key.size(), key) != 0) continue;
            const size_t after = line.find_first_not_of(" \t", start + key.size());
            if (after == std::string::npos || line[after] != '=') continue;
            // The first match is rewritten whole, losing a comment at its end; later ones are
            // dropped, since TOML refuses a key given twice. With port set to 2222, "port = 22"
            // and a later "port = 23" become the single line "port = 2222".
            if (!done[i]) out += key + " = " + set[i].second + "\n";
            done[i] = replaced = true;
        }
        if (!replaced) out += line + "\n";
    }
    for (size_t i = 0; i < set.size(); ++i)
        if (!done[i]) out += set[i].first + " = " + set[i].second + "\n";
    return out;
}

int fail(const std::string& what) {
    std::cerr << "pellomar-offload --setup: " << what << "\n";
    return 1;
}

} // namespace

// Works in the order key, host key, settings, so that a failure or a refusal on the way leaves the
// settings file's text as it was. The result is the exit status.
int run_setup(const Settings& s) {
    // Dereferenced unchecked: s.setup must already have been found to parse with the same optional
    // path.
    const Destination d = *parse_destination(s.setup, true);
    // The folder appears in the printed instructions alone; the destination written below ends at
    // the colon, because rrsync already starts the far side in that folder.
    const std::string folder = d.path.empty() ? "pellomar-recordings" : d.path;
    const std::string key = identity_path(s), known = known_hosts_path(s);
    // Makes one level only. A directory that exists makes mkdir fail and so keeps its owner and
    // mode; the same happens on the second round when both files share one.
    for (const std::string& dir : {dir_of(key), dir_of(known)}) {
        if (mkdir(dir.c_str(), 0700) == 0) give_to_service_user(dir);
    }
    (void)mkdir(dir_of(s.config).c_str(), 0755);

    // The key, made once: a second setup for another far side keeps it.
    if (access(key.c_str(), F_OK) != 0) {
        // The rest of the array is zero and the last byte is held back, so even a cut host name
        // stays terminated.
        char host[256] = "board";
        (void)gethostname(host, sizeof host - 1);
        const ChildResult r = run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                         std::string("pellomar-offload@") + host, "-f", key});
        if (r.status != 0) return fail("cannot make the key " + key + ": " + r.err);
    }
    // Applies to a key found in place as well: ssh refuses a private key that others can read.
    if (chmod(key.c_str(), 0600) != 0) return fail(key + ": " + std::strerror(errno));
    give_to_service_user(key);
    give_to_service_user(key + ".pub");
    std::string pub;
    if (!read_file(key + ".pub", &pub) || pub.empty())
        return fail("cannot read the public key " + key + ".pub");
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();

    // The far side's host key: shown, and pinned only when it is taken.
    const std::string port = std::to_string(s.port);
    ChildResult scan =
        run_child({"ssh-keyscan", "-T", "10", "-p", port, "-t", "ed25519", "--", d.host});
    // A far side without an ed25519 host key is asked again for whatever other types it offers.
    // Success is judged by the output, not by the exit status.
    if (scan.out.empty()) scan = run_child({"ssh-keyscan", "-T", "10", "-p", port, "--", d.host});
    if (scan.out.empty())
        return fail("cannot read the host key of " + d.host + " on port " + port + ": " +
                    (scan.err.empty() ? "no answer" : scan.err));
    // The scanned key waits beside the pinned file, which stays in force until the answer;
    // ssh-keygen also needs a file to take the fingerprint from.
    const std::string pending = known + ".new";
    if (!write_file(pending, scan.out, 0644)) return fail(pending + ": " + std::strerror(errno));
    const ChildResult print = run_child({"ssh-keygen", "-l", "-f", pending});
    std::cout << "The host key of " << d.host << " (port " << port << "):\n"
              << print.out
              << "Compare it with what the far side says of its own key, for instance\n"
                 "  ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub\n"
              << "Pin it for " << d.user << "@" << d.host << "? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only the first character counts, so "Yes" will do. A closed input leaves the answer empty
    // and is taken as no.
    if (answer.empty() || (answer[0] != 'y' && answer[0] != 'Y')) {
        (void)unlink(pending.c_str());
        return fail("nothing pinned; nothing changed");
    }
    // Replaces the whole file: pins from an earlier setup that used the same path are gone.
    if (std::rename(pending.c_str(), known.c_str()) != 0)
        return fail(known + ": " + std::strerror(errno));
    give_to_service_user(known);

    // The settings: the far side's rrsync folder is the destination.
    std::string text;
    if (!read_file(s.config, &text))
        text = "# pellomar-offload's settings (pellomar-offload --help); --setup wrote these.\n";
    // The values are ready TOML: strings carry their quotes, the port is a bare integer.
    std::vector<std::pair<std::string, std::string>> set = {
        {"destination", "\"" + d.user + "@" + d.host + ":\""}, {"port", port}};
    // Written only where the settings name these paths; otherwise they go on following the state
    // directory.
    if (!s.identity.empty()) set.emplace_back("identity", "\"" + key + "\"");
    if (!s.known_hosts.empty()) set.emplace_back("known_hosts", "\"" + known + "\"");
    if (!write_file(s.config, with_settings(text, set), 0644))
        return fail("cannot write " + s.config + ": " + std::strerror(errno));

    // Nothing is done on the far side; its steps are printed for someone to carry out. In the
    // printed line, command= runs rrsync whatever the client asks for, and restrict turns off
    // forwarding and terminals.
    std::cout << "\nPinned in " << known << "; the destination is in " << s.config << ".\n\n"
              << "The board's public key (" << key << ".pub):\n"
              << pub << "\n\n"
              << "On " << d.host << ", as " << d.user << ": make the folder (mkdir -p " << folder
              << ") and add this line to ~" << d.user
              << "/.ssh/authorized_keys; it lets the key only write under that folder:\n"
              << "command=\"" << RRSYNC << " -wo " << folder << "\",restrict " << pub << "\n";
    return 0;
}

} // namespace offload
