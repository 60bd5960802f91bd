// backoff: KEY=VALUE lines; a file that cannot be read is a fresh start.
#include "backoff.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace offload {

// Keeps the results of failed tries between runs as text, and boils this machine's network
// addresses down to one number. Loading starts from the defaults and overwrites just the keys it
// can read, so a missing file, a line without an equals sign or an unknown key changes nothing.
// The caller stores the fingerprint in the state when a try fails and compares it with a new one
// on the next run.
BackoffState load_backoff(const std::string& path) {
    BackoffState s;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        unsigned long long v = 0;
        if (std::sscanf(line.c_str() + eq + 1, "%llu", &v) != 1) continue;
        if (key == "failures") s.failures = static_cast<uint32_t>(v);
        if (key == "next_try") s.next_try = static_cast<int64_t>(v);
        if (key == "told") s.told = static_cast<int64_t>(v);
        if (key == "problem") s.problem = static_cast<int>(v);
        if (key == "network") s.network = v;
    }
    return s;
}

bool save_backoff(const std::string& path, const BackoffState& s) {
    const std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "failures=%u\nnext_try=%lld\ntold=%lld\nproblem=%d\nnetwork=%llu\n", s.failures,
                 static_cast<long long>(s.next_try), static_cast<long long>(s.told), s.problem,
                 static_cast<unsigned long long>(s.network));
    // The text goes from stdio to the kernel, then to the disk, before the rename below: a power
    // cut must not leave the real name on a file still empty. On failure the old state file stays.
    const bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    std::fclose(f);
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

uint64_t network_fingerprint() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    std::vector<std::string> seen;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                      text, sizeof text);
        else
            continue;
        seen.push_back(std::string(a->ifa_name) + " " + text);
    }
    freeifaddrs(list);
    // getifaddrs promises no order; sorted, the same set of addresses gives the same number on
    // each run.
    std::sort(seen.begin(), seen.end());
    uint64_t h = 14695981039346656037ULL; // FNV-1a
    // The line feed ends an entry, so that "ab" and "c" hash differently from "a" and "bc".
    for (const std::string& s : seen)
        for (const char c : s + "\n") h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return h;
}

} // namespace offload
