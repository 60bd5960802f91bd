// output_file: where the inspector's output goes, and how it tells that it
// did not get there.
//
// Standard output is a stream whose every flush is checked: the first write
// that fails (a full card, a closed descriptor, a reader gone from a pipe)
// ends the program at once with "yurnlog: write error: REASON" and status
// 2, so that no lost output is ever called success. An output file is
// written aside under a name of its own in the target's folder and renamed
// into place when whole, so that a failed write leaves no cut file under the
// target's name; it never replaces a log given as input, a symbolic link or
// a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yurnlog::output {

// Puts standard output behind the checked stream. A standard descriptor
// that is closed gets /dev/null opened read-only in its place, so that a
// file the program opens never takes its number and writes to it fail.
void guard_standard_output();

// Ends the program: "yurnlog: write error: REASON" on standard error, status 2.
[[noreturn]] void standard_output_failed(int error);

// Flushes standard output at the end of a command: `status`, or 2 (with the
// message) when the last writes failed.
[[nodiscard]] int finish_standard_output(int status);

// Why `target` may not be written, or "" when it may: it is one of the
// `inputs` (the same file under any name), a symbolic link, a folder, or,
// without `replace`, a file that exists already.
[[nodiscard]] std::string refusal(const std::string& target, const std::vector<std::string>& inputs,
                                  bool replace);

// A file written aside and renamed into place by commit(). One not committed
// is removed when it goes out of scope.
class AsideFile {
  public:
    AsideFile() = default;
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    // Creates the file aside for `target` (which refusal() should have let
    // through), open for reading too; false with the reason in `error`.
    [[nodiscard]] bool open(const std::string& target, std::string& error);
    [[nodiscard]] int fd() const { return fd_; }
    // Written aside, and so readable from its start (not a device or FIFO
    // written where it is).
    [[nodiscard]] bool rereadable() const { return !aside_.empty(); }
    // Closes it and renames it into place, unless refusal() now says no
    // (with `inputs` and `replace` as before) or the close fails.
    [[nodiscard]] bool commit(const std::vector<std::string>& inputs, bool replace,
                              std::string& error);
    void discard();
    // Removes the file and ends the program: "yurnlog COMMAND: TARGET:
    // write error: REASON", status 2.
    [[noreturn]] void fail(std::string_view command, int error);

  private:
    std::string target_;
    std::string aside_;
    int fd_ = -1;
};

} // namespace yurnlog::output
