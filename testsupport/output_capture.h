// What the code under test writes to standard output or standard error,
// caught through a pipe on that descriptor. A thread drains the pipe, so
// output of any size cannot block the writer.
#pragma once

#include <string>
#include <thread>

namespace pt {

class OutputCapture {
  public:
    // fd 1 or 2. Flushes the C stream first, so that only what follows is caught.
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Puts the descriptor back and returns what was written meanwhile.
    std::string take();

  private:
    int fd_;
    int saved_ = -1;
    int read_end_ = -1;
    std::string got_;
    std::thread drain_;
};

// What f wrote to standard output (stdout_of) or standard error (stderr_of).
template <class F>
std::string stdout_of(F&& f) {
    OutputCapture c(1);
    f();
    return c.take();
}
template <class F>
std::string stderr_of(F&& f) {
    OutputCapture c(2);
    f();
    return c.take();
}

} // namespace pt
