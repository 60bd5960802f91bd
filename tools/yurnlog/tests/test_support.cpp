// test_support: temporary folders, file helpers and the binary runner.
// Output goes to files rather than pipes, so a chatty run cannot block.
#include "test_support.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "pellomar_test_launcher.h"

namespace yurnlog::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yurnlog-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::string& path) {
    const auto b = read_bytes(path);
    return {b.begin(), b.end()};
}

RunResult run_yurnlog(const std::vector<std::string>& args, const TempDir& dir) {
    const std::string out = dir.file(".stdout");
    const std::string err = dir.file(".stderr");
    std::vector<std::string> argv_s{YURNLOG_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    argv_s = pellomar_launch_argv(std::move(argv_s));
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0) ::_exit(127);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    RunResult r;
    int wstatus = 0;
    if (pid < 0 || ::waitpid(pid, &wstatus, 0) != pid) return r;
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.out = read_text(out);
    r.err = read_text(err);
    return r;
}

} // namespace yurnlog::testing
