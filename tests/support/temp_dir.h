// A fresh temporary folder that is also the working directory while it
// lives, since the logger creates its files in the working directory.
#pragma once

#include <string>
#include <vector>

namespace pt {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Names of the files in it, sorted.
    std::vector<std::string> files() const;

  private:
    std::string path_;
    std::string old_cwd_;
};

std::string read_file(const std::string& path);

} // namespace pt
