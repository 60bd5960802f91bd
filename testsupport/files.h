// Temporary folders and whole-file reads and writes for every test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pt {

// A fresh folder under the system's temporary directory, removed with all
// it holds when it goes out of scope.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "pellomar-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file in it.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Names of the files in it, sorted.
    std::vector<std::string> files() const;

  private:
    std::string path_;
};

// The working directory while it lives, the old one back after.
class InDir {
  public:
    explicit InDir(const std::string& path);
    ~InDir();
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

  private:
    std::string old_;
};

// A fresh temporary folder that is also the working directory while it
// lives, since the logger creates its files in the working directory.
class WorkDir : public TempDir {
  public:
    WorkDir() : in_(path()) {}

  private:
    InDir in_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
// Throws when the file cannot be written.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace pt
