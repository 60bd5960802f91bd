// settings: the settings file (/etc/pellomar/offload.toml) and the command
// line, which overrides it setting by setting.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace offload {

inline constexpr char DEFAULT_CONFIG[] = "/etc/pellomar/offload.toml";
inline constexpr char DEFAULT_STATE_DIR[] = "/var/lib/pellomar-offload";

struct Destination {
    std::string user;
    std::string host;
    std::string path; // as rsync gives it to the far side; empty: its home, or rrsync's folder
    std::string text() const { return user + "@" + host + ":" + path; }
};

// USER@HOST:PATH (the path may be empty); with `path_optional`, USER@HOST
// too. Only characters that no program on the way reads as anything but a
// name.
std::optional<Destination> parse_destination(const std::string& text, bool path_optional);

struct Settings {
    std::string config = DEFAULT_CONFIG;
    bool config_given = false;
    std::optional<Destination> dest;
    int port = 22;
    std::string identity;    // empty: STATE_DIR/id_ed25519
    std::string known_hosts; // empty: STATE_DIR/known_hosts
    std::string rate_limit;  // rsync's --bwlimit, KiB/s unless suffixed; empty: none
    bool remove_sent = false;
    std::string state_dir; // empty: $STATE_DIRECTORY, else DEFAULT_STATE_DIR
    int connect_timeout = 10;
    std::string setup;     // --setup's USER@HOST[:PATH]
    std::string directory; // the log directory
};

// What the command line asks: settings read and checked, or an exit status
// with what was said (2 for a usage error, 0 after --help or --version).
struct Parsed {
    std::optional<Settings> settings;
    int exit_status = 0;
};
Parsed parse_command_line(const std::vector<std::string>& args);

// The paths that follow from the state directory.
std::string identity_path(const Settings& s);
std::string known_hosts_path(const Settings& s);
std::string state_dir(const Settings& s);

} // namespace offload
