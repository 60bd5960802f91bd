// pty: the pseudo-terminal that stands in for the ECU's USB serial adapter,
// and the udev-style symbolic link to it.
//
// We keep a descriptor of our own on the slave side: while the logger is not
// connected, or re-opening, the master then never sees a hang-up, and a read
// on it never fails with EIO (which would make poll spin). Hanging up is
// closing both of ours, which the logger's side sees as an unplugged device.
#pragma once

#include <cstddef>
#include <string>

namespace ecusim {

class Pty {
  public:
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() { close(); }

    // Opens a new pair in raw mode; on failure returns false and says why.
    bool open(std::string& error);
    void close();
    [[nodiscard]] bool is_open() const { return master_ >= 0; }
    [[nodiscard]] int master() const { return master_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Bytes written to the master that nobody has read on the slave side yet.
    [[nodiscard]] size_t unread() const;

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Makes `link` a symbolic link to `target`, replacing what is there in one step.
[[nodiscard]] bool point_link(const std::string& link, const std::string& target,
                              std::string& error);
// Removes `link` if it is a symbolic link to `target` (and not someone else's).
void remove_link(const std::string& link, const std::string& target);

} // namespace ecusim
