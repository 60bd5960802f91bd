// pellomar-offload against a real sshd on a loopback port, started by the
// test with a host key and configuration of its own, the far side's key
// restricted by Debian's rrsync as --setup says: closed recordings arrive
// byte for byte, the open one waits for its end, a cut transfer goes on
// where it stopped, a changed host key and a full far side send nothing and
// mark nothing sent. Where no sshd can be started the tests are skipped and
// say why (CI sets PELLOMAR_REQUIRE_SSHD, which makes that a failure).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system_support.h"

namespace systest {
namespace {

namespace fs = std::filesystem;

constexpr char SSHD[] = "/usr/sbin/sshd";
constexpr char RRSYNC[] = "/usr/bin/rrsync";

// A recording as the logger leaves it: its header block (the format's
// fixed first lines, zeros, a line feed at byte 511), then whole blocks.
void write_recording(const std::string& path, size_t blocks, unsigned seed) {
    std::string header = "# Yurn Log Header, 512 byte\nBlockSize=512\nLogVersion=2\n"
                         "CurrentTime: 2026-05-01 10:00:00\nSerialNumber=OFFLOAD-1\n";
    header.resize(511, '\0');
    header += '\n';
    std::vector<uint8_t> bytes(header.begin(), header.end());
    std::mt19937 random(seed);
    for (size_t i = 0; i < blocks * 512; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    pt::write_file(path, bytes);
}

uint16_t free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    close(s);
    return ntohs(a.sin_port);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    return lines;
}

// The names the manifest's whole lines hold, in order.
std::vector<std::string> manifest_names(const std::string& dir) {
    std::vector<std::string> names;
    const std::regex line(R"(([^ ]+\.yurnlog) [0-9]+ [0-9]+)");
    for (const std::string& l : lines_of(read_file(dir + "/.Pellomar-sent"))) {
        std::smatch m;
        if (std::regex_match(l, m, line)) names.push_back(m[1]);
    }
    return names;
}

class Offload : public SystemTest {
  protected:
    void SetUp() override {
        SystemTest::SetUp();
        const char* missing = nullptr;
        for (const char* p : {SSHD, RRSYNC, "/usr/bin/rsync", "/usr/bin/ssh", "/usr/bin/unshare"})
            if (access(p, X_OK) != 0) missing = p;
        if (missing) skip_or_fail(std::string(missing) + " is not installed");
        ssh_ = root() + "/ssh";
        far_ = root() + "/far";
        fs::create_directories(ssh_);
        fs::create_directories(far_);
        ASSERT_EQ(
            pt::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh_ + "/host"})
                .status,
            0);
        config_ = root() + "/offload.toml";
        pt::write_file(config_, {});
    }
    void TearDown() override {
        sshd_.reset();
        SystemTest::TearDown();
    }

    void skip_or_fail(const std::string& why) {
        if (std::getenv("PELLOMAR_REQUIRE_SSHD"))
            FAIL() << "no sshd for the test: " << why;
        else
            GTEST_SKIP() << "no sshd for the test: " << why;
    }

    // sshd in a mount namespace of its own, where it has the /run/sshd it
    // insists on, and (full_far) the far folder is a tiny tmpfs. As root the
    // namespace is the machine's; otherwise a user namespace maps the test's
    // user to root for it.
    // false when the test is skipped (or fails) for want of it.
    [[nodiscard]] bool start_sshd(bool full_far = false) {
        if (IsSkipped() || HasFailure()) return false;
        if (port_ == 0) port_ = free_port();
        const std::string cfg = ssh_ + "/sshd_config";
        std::ofstream(cfg) << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                           << "HostKey " << ssh_ << "/host\n"
                           << "AuthorizedKeysFile " << ssh_ << "/authorized_keys\n"
                           << "PidFile none\nStrictModes no\nUsePAM no\n"
                           << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           << "PermitRootLogin prohibit-password\n";
        std::vector<std::string> argv{"/usr/bin/unshare", "--mount"};
        if (geteuid() != 0) argv.push_back("--map-root-user");
        std::string script = "mount -t tmpfs tmpfs /run && mkdir /run/sshd && ";
        if (full_far) script += "mount -t tmpfs -o size=64k tmpfs \"$2\" && ";
        script += "exec \"$3\" -D -e -f \"$1\"";
        for (const std::string& a : {std::string("sh"), std::string("-c"), script,
                                     std::string("sh"), cfg, far_, std::string(SSHD)})
            argv.push_back(a);
        // A restart's word is its own, not the last one's.
        fs::remove(ssh_ + "/sshd.err");
        sshd_ = std::make_unique<pt::Process>(
            argv, pt::ProcessOptions().output_to(ssh_ + "/sshd.out", ssh_ + "/sshd.err"));
        const bool up = wait_until([&] {
            return read_file(ssh_ + "/sshd.err").find("Server listening") != std::string::npos ||
                   !sshd_->running();
        });
        if (!up || !sshd_->running())
            skip_or_fail("sshd did not start: " + read_file(ssh_ + "/sshd.err"));
        return !IsSkipped() && !HasFailure();
    }

    // --setup as a new user runs it, answering yes, and the far side's
    // authorized_keys with the line it printed.
    RunResult setup() {
        int in[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(write(in[1], "y\n", 2), 2);
        close(in[1]);
        pt::Process p({OFFLOAD_BIN, "--setup", "root@127.0.0.1:" + far_, "--port",
                       std::to_string(port_), "--config", config_, "--identity", ssh_ + "/board",
                       "--known-hosts", ssh_ + "/known_hosts", "--state-dir", root() + "/state"},
                      pt::ProcessOptions().input(in[0]));
        close(in[0]);
        RunResult r = p.finish();
        for (const std::string& line : lines_of(r.out))
            if (line.starts_with("command="))
                std::ofstream(ssh_ + "/authorized_keys") << line << "\n";
        return r;
    }

    std::vector<std::string> offload_argv(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{OFFLOAD_BIN, "--config", config_, "--state-dir",
                                      root() + "/state"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(work());
        return argv;
    }
    RunResult offload(const std::vector<std::string>& extra = {}) const {
        return pt::run(offload_argv(extra));
    }

    void expect_on_far_side(const std::string& name) const {
        const std::string here = read_file(work() + "/" + name);
        EXPECT_FALSE(here.empty()) << name;
        EXPECT_TRUE(read_file(far_ + "/" + name) == here) << name << " differs on the far side";
    }

    std::string ssh_, far_, config_;
    uint16_t port_ = 0;
    std::unique_ptr<pt::Process> sshd_;
};

TEST_F(Offload, SendsTheClosedRecordingsAndTheOpenOneOnlyOnceItIsClosed) {
    if (!start_sshd()) return;
    const RunResult s = setup();
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_NE(s.out.find("SHA256:"), std::string::npos) << "the fingerprint is shown: " << s.out;
    EXPECT_NE(s.out.find("command=\"/usr/bin/rrsync -wo " + far_ + "\",restrict ssh-ed25519 "),
              std::string::npos)
        << s.out;
    const std::vector<std::string> closed = {"OFFLOAD-1-2026.05.01-10.00.00.yurnlog",
                                             "OFFLOAD-1-2026.05.01-11.00.00.yurnlog",
                                             "OFFLOAD-1-2026.05.02-09.30.00.yurnlog"};
    for (size_t i = 0; i < closed.size(); ++i) write_recording(work() + "/" + closed[i], 40 + i, i);
    // Neither a logger's temporary file nor anything that is no recording.
    write_recording(work() + "/.Pellomar-77-1.tmp", 4, 9);
    std::ofstream(work() + "/notes.yurnlog") << "not a recording\n";
    start_ecusim({"--baud", "0", "--ready"});
    start_logger(link());
    ASSERT_TRUE(wait_until([&] { return logs().size() == 5; })) << logger_err();
    std::string open;
    for (const std::string& name : logs())
        if (name.starts_with("ECUSIM")) open = name;
    ASSERT_TRUE(wait_until([&] { return fs::file_size(work() + "/" + open) > 4096; }));

    const RunResult first = offload();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    for (const std::string& name : closed) expect_on_far_side(name);
    EXPECT_FALSE(fs::exists(far_ + "/" + open)) << "the recording under way was sent";
    EXPECT_FALSE(fs::exists(far_ + "/notes.yurnlog"));
    EXPECT_FALSE(fs::exists(far_ + "/.Pellomar-77-1.tmp"));
    EXPECT_EQ(manifest_names(work()), closed);
    EXPECT_NE(first.out.find("sent 3 recordings"), std::string::npos) << first.out;

    stop_logger();
    const RunResult second = offload();
    EXPECT_EQ(second.status, 0) << second.err;
    expect_on_far_side(open);
    std::vector<std::string> all = closed;
    all.push_back(open);
    EXPECT_EQ(manifest_names(work()), all);
    EXPECT_NE(
        second.out.find("sent 1 recording (" + std::to_string(fs::file_size(work() + "/" + open)) +
                        " bytes) to root@127.0.0.1:; the last sent: " + open + "; nothing waits"),
        std::string::npos)
        << second.out;

    // Nothing left: nothing sent, nothing said but the status line.
    const RunResult third = offload({"--remove-sent"});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(manifest_names(work()), all);
}

TEST_F(Offload, RemoveSentDeletesWhatTheFarSideHoldsWhole) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    const std::string name = "OFFLOAD-1-2026.05.01-10.00.00.yurnlog";
    write_recording(work() + "/" + name, 8, 1);
    const std::string bytes = read_file(work() + "/" + name);
    const RunResult r = offload({"--remove-sent"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(work() + "/" + name));
    EXPECT_TRUE(read_file(far_ + "/" + name) == bytes);
}

// The child processes of a process, and theirs.
std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> all;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    for (pid_t child = 0; children >> child;) {
        all.push_back(child);
        for (pid_t d : descendants(child)) all.push_back(d);
    }
    return all;
}

TEST_F(Offload, ATransferKilledHalfWayGoesOnFromWhereItStoppedAndEndsWhole) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    const std::string name = "OFFLOAD-1-2026.05.01-10.00.00.yurnlog";
    write_recording(work() + "/" + name, 4096, 3); // 2 MiB, at 256 KiB/s
    pt::Process slow(offload_argv({"--rate-limit", "256"}),
                     pt::ProcessOptions().output_to(root() + "/slow.out", root() + "/slow.err"));
    // Under way on the far side: rsync's file there, not yet named.
    const auto under_way = [&] {
        for (const auto& e : fs::directory_iterator(far_))
            if (e.path().filename().string().starts_with("." + name) && e.file_size() > 65536)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(under_way)) << read_file(root() + "/slow.err");
    std::vector<pid_t> all = descendants(slow.pid());
    slow.send(SIGKILL);
    for (pid_t p : all) kill(p, SIGKILL);
    (void)slow.wait_exit();
    EXPECT_TRUE(manifest_names(work()).empty()) << "a cut transfer was marked sent";
    // The far side keeps what it had, to go on from there.
    ASSERT_TRUE(wait_until([&] { return fs::exists(far_ + "/" + name); }));
    EXPECT_LT(fs::file_size(far_ + "/" + name), fs::file_size(work() + "/" + name));
    EXPECT_GT(fs::file_size(far_ + "/" + name), 65536U);
    // The far side's rsync ends once it sees the line gone, perhaps after
    // sshd has let it go: until then it holds rrsync's lock on the folder,
    // and a run would be refused. Wait for the lock itself.
    ASSERT_TRUE(wait_until([&] {
        const int dir = open(far_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = dir >= 0 && flock(dir, LOCK_EX | LOCK_NB) == 0;
        if (dir >= 0) close(dir);
        return free;
    }));

    const RunResult again = offload();
    EXPECT_EQ(again.status, 0) << again.err;
    expect_on_far_side(name);
    EXPECT_EQ(manifest_names(work()), std::vector<std::string>{name});
}

TEST_F(Offload, AChangedHostKeyIsRefusedAndToldOnceWithTheDestination) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    // The far side's host key is no longer the one pinned.
    fs::remove(ssh_ + "/host");
    fs::remove(ssh_ + "/host.pub");
    ASSERT_EQ(
        pt::run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh_ + "/host"})
            .status,
        0);
    sshd_.reset();
    ASSERT_TRUE(start_sshd());
    const std::string name = "OFFLOAD-1-2026.05.01-10.00.00.yurnlog";
    write_recording(work() + "/" + name, 8, 1);
    const RunResult r = offload();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.err, "\n"), 1U) << r.err;
    EXPECT_NE(r.err.find("the host key of 127.0.0.1 (port " + std::to_string(port_) +
                         ") is not the one pinned"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing sent to root@127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(far_ + "/" + name));
    EXPECT_TRUE(manifest_names(work()).empty());
}

TEST_F(Offload, AFullFarSideMarksNothingSent) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs for the far side needs root";
    if (!start_sshd(true)) return;
    ASSERT_EQ(setup().status, 0);
    const std::string name = "OFFLOAD-1-2026.05.01-10.00.00.yurnlog";
    write_recording(work() + "/" + name, 1024, 1); // 512 KiB into 64 KiB
    const RunResult r = offload();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.err, "\n"), 1U) << r.err;
    // Under load rsync's words can be lost with the line; its status still
    // says the file could not be written, and never that anything was sent.
    EXPECT_TRUE(r.err.find("root@127.0.0.1: is full (") != std::string::npos ||
                r.err.find("rsync exit status 11 (error in file I/O") != std::string::npos)
        << r.err;
    EXPECT_TRUE(manifest_names(work()).empty());
    EXPECT_TRUE(fs::exists(work() + "/" + name));
}

TEST_F(Offload, AnUnreachableDestinationIsToldOnceAndWaitedOut) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    sshd_.reset();
    write_recording(work() + "/OFFLOAD-1-2026.05.01-10.00.00.yurnlog", 8, 1);
    const RunResult first = offload();
    EXPECT_EQ(first.status, 75);
    EXPECT_NE(first.err.find("root@127.0.0.1: cannot be reached"), std::string::npos) << first.err;
    // The next run soon after makes no try and says nothing.
    const RunResult second = offload();
    EXPECT_EQ(second.status, 75);
    EXPECT_EQ(second.err + second.out, "");
}

// A power cut while a line was appended leaves it cut short; what was
// whole before stays, the cut line counts for nothing, and the next line
// starts on a line of its own.
TEST_F(Offload, AManifestCutShortByAPowerCutIsReadToItsLastWholeLine) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    const std::string a = "OFFLOAD-1-2026.05.01-10.00.00.yurnlog";
    const std::string b = "OFFLOAD-1-2026.05.01-11.00.00.yurnlog";
    write_recording(work() + "/" + a, 8, 1);
    ASSERT_EQ(offload().status, 0);
    const std::string whole = read_file(work() + "/.Pellomar-sent");
    write_recording(work() + "/" + b, 8, 2);
    std::ofstream(work() + "/.Pellomar-sent", std::ios::app) << b << " 45";
    const RunResult r = offload();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string after = read_file(work() + "/.Pellomar-sent");
    EXPECT_TRUE(after.starts_with(whole + b + " 45\n" + b + " ")) << after;
    EXPECT_EQ(manifest_names(work()), (std::vector<std::string>{a, b}));
    expect_on_far_side(b);
}

// A copy the far side already has, alike by size and time, is asked for
// its checksum before it counts: a damaged one is not taken as sent.
TEST_F(Offload, AFarSideCopyAlikeOnlyBySizeAndTimeIsNotTakenAsSent) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    const std::string name = "OFFLOAD-1-2026.05.01-10.00.00.yurnlog";
    write_recording(work() + "/" + name, 8, 1);
    ASSERT_EQ(offload().status, 0);
    // The manifest lost (the card's), the far side's copy damaged in place.
    fs::remove(work() + "/.Pellomar-sent");
    const auto time = fs::last_write_time(far_ + "/" + name);
    {
        std::fstream f(far_ + "/" + name, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2000);
        f.put('X');
    }
    fs::last_write_time(far_ + "/" + name, time);
    const RunResult r = offload();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the far side holds another file named " + name), std::string::npos)
        << r.err;
    EXPECT_TRUE(manifest_names(work()).empty());
    // Whole again, it counts without being sent (at the run after the
    // failed one's wait: its state forgotten here).
    fs::remove_all(root() + "/state");
    std::ofstream(far_ + "/" + name, std::ios::binary) << read_file(work() + "/" + name);
    fs::last_write_time(far_ + "/" + name, time);
    const RunResult again = offload();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(manifest_names(work()), std::vector<std::string>{name});
}

// More recordings than the process may have descriptors go in batches,
// all of them in one run.
TEST_F(Offload, ACardOfManyRecordingsIsSentWholeInOneRun) {
    if (!start_sshd()) return;
    ASSERT_EQ(setup().status, 0);
    constexpr int many = 600;
    for (int i = 0; i < many; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "MANY-2026.05.%02d-%02d.%02d.%02d.yurnlog", 1 + i / 1440,
                      i / 60 % 24, i % 60, 0);
        write_recording(work() + "/" + name, 1, static_cast<unsigned>(i));
    }
    const RunResult r =
        pt::run(pt::through({"/usr/bin/prlimit", "--nofile=512:512", "--"}, offload_argv()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(manifest_names(work()).size(), static_cast<size_t>(many));
    EXPECT_NE(r.out.find("sent 600 recordings"), std::string::npos) << r.out;
    size_t far = 0;
    for (const auto& e : fs::directory_iterator(far_)) far += e.path().extension() == ".yurnlog";
    EXPECT_EQ(far, static_cast<size_t>(many));
}

} // namespace
} // namespace systest
