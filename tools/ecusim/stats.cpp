// stats: counters of the simulated ECU as JSON and as a summary (see stats.h).
#include "stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace ecusim {

void Stats::sample_sent(uint32_t seq) {
    ++samples_sent;
    if (!first_sample) first_sample = seq;
    last_sample = seq;
}

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string optional_number(const std::optional<uint32_t>& v) {
    return v ? std::to_string(*v) : "null";
}

// "name": n, ... for JSON, or name n, ... for the summary.
template <size_t N, typename NameOf>
std::string counts(const std::array<uint64_t, N>& values, NameOf name_of, bool json) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        const std::string name(name_of(i));
        out +=
            (i ? ", " : "") + (json ? quoted(name) + ":" : name) + " " + std::to_string(values[i]);
    }
    return out;
}

std::string command_counts(const std::array<uint64_t, COMMAND_COUNT>& v, bool json) {
    return counts(
        v, [](size_t i) { return command_name(static_cast<Command>(i)); }, json);
}

std::string fault_counts(const std::array<uint64_t, FAULT_KIND_COUNT>& v, bool json) {
    return counts(
        v, [](size_t i) { return fault_name(static_cast<FaultKind>(i)); }, json);
}

} // namespace

std::string Stats::json(double elapsed_s) const {
    std::ostringstream o;
    o << "{\n  \"elapsed_s\": " << elapsed_s << ",\n  \"devices\": [";
    for (size_t i = 0; i < devices.size(); ++i) o << (i ? ", " : "") << quoted(devices[i]);
    o << "],\n  \"mode\": \"" << (frame_mode ? "frame" : "text") << "\",\n"
      << "  \"mode_strings\": " << mode_strings << ",\n"
      << "  \"text_bytes\": " << text_bytes << ",\n"
      << "  \"bytes_received\": " << bytes_received << ",\n"
      << "  \"bytes_sent\": " << bytes_sent << ",\n"
      << "  \"bytes_dropped\": " << bytes_dropped << ",\n"
      << "  \"bad_frames\": " << bad_frames << ",\n"
      << "  \"requests\": {" << command_counts(requests, true) << "},\n"
      << "  \"request_bytes\": {" << command_counts(request_bytes, true) << "},\n"
      << "  \"reply_bytes\": {" << command_counts(reply_bytes, true) << "},\n  \"pages\": {";
    bool first = true;
    for (uint8_t p : CONFIG_PAGES) {
        o << (first ? "" : ", ") << '"' << unsigned{p} << "\": " << page_requests[p];
        first = false;
    }
    o << "},\n  \"replies\": " << replies << ",\n"
      << "  \"unanswered\": " << unanswered << ",\n"
      << "  \"faults\": {" << fault_counts(faults, true) << ", \"silence\": " << silences
      << ", \"hangup\": " << hangups << ", \"stall\": " << stalls << "},\n"
      << "  \"samples_sent\": " << samples_sent << ",\n"
      << "  \"first_sample\": " << optional_number(first_sample) << ",\n"
      << "  \"last_sample\": " << optional_number(last_sample) << ",\n"
      << "  \"hangups\": " << hangups << "\n}\n";
    return o.str();
}

std::string Stats::summary(double elapsed_s) const {
    std::ostringstream o;
    o.precision(3);
    o << "ecusim: summary after " << std::fixed << elapsed_s << " s, port in "
      << (frame_mode ? "frame" : "text") << " mode, " << mode_strings << " mode string(s)\n"
      << "ecusim: requests: " << command_counts(requests, false) << "\n"
      << "ecusim: replies " << replies << ", unanswered " << unanswered << ", bad frames "
      << bad_frames << ", bytes in " << bytes_received << " out " << bytes_sent << " dropped "
      << bytes_dropped << "\n"
      << "ecusim: faults: " << fault_counts(faults, false) << ", silence " << silences
      << ", hangup " << hangups << ", stall " << stalls << "\n"
      << "ecusim: samples sent " << samples_sent;
    if (first_sample) o << " (sequence " << *first_sample << " to " << *last_sample << ")";
    o << "\n";
    return o.str();
}

bool write_file_atomically(const std::string& path, const std::string& text, std::string& error) {
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f) ok = (std::fclose(f) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
}

} // namespace ecusim
