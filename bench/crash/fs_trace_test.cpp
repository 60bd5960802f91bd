// fs_trace sees every operation that changes the card, in order, as
// crash_states needs it: unnamed files and the two ways of naming them,
// writes at the offset they went to, syncs of files and of the directory,
// and nothing of files elsewhere; and a card that ends writes short, then
// not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "files.h"
#include "process.h"

namespace {

// The trace with its times dropped and inode numbers named I1, I2, ... in
// the order they first appear.
std::string normalised(const std::string& trace) {
    std::istringstream lines(trace);
    std::map<std::string, std::string> inode;
    std::string line, out;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string time, kind, word;
        words >> time >> kind;
        out += kind;
        const bool numbered = kind != "rename" && kind != "unlink" && kind != "dirsync";
        for (bool first = true; words >> word; first = false) {
            if (first && numbered) {
                std::ostringstream next;
                next << 'I' << inode.size() + 1;
                word = inode.emplace(word, next.str()).first->second;
            }
            out += ' ';
            out += word;
        }
        out += "\n";
    }
    return out;
}

TEST(FsTrace, SeesEveryChangeToTheDirectoryInOrder) {
    pt::TempDir work("fs-trace");
    const std::string dir = work.file("card");
    std::filesystem::create_directory(dir);
    setenv("LD_PRELOAD", FS_TRACE_SO, 1);
    setenv("FS_TRACE_FILE", work.file("trace").c_str(), 1);
    setenv("FS_TRACE_DIR", dir.c_str(), 1);
    setenv("FS_TRACE_CARD_BYTES", "600", 1);
    pt::Process probe({FS_TRACE_PROBE, dir, work.file("elsewhere")});
    for (const char* v : {"LD_PRELOAD", "FS_TRACE_FILE", "FS_TRACE_DIR", "FS_TRACE_CARD_BYTES"})
        unsetenv(v);
    const pt::RunResult r = probe.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    // 600 bytes less the 4 of c.yurnlog: 596 fit, then nothing.
    EXPECT_EQ(r.out, "596 -1 No space left on device\n");
    std::string filled_5a;
    for (int i = 0; i < 596; ++i) filled_5a += "5a";
    EXPECT_EQ(normalised(pt::read_file(work.file("trace"))), "tmpfile I1\n"
                                                             "write I1 0 4 01020304\n"
                                                             "fdatasync I1\n"
                                                             "link I1 a.yurnlog\n"
                                                             "tmpfile I2\n"
                                                             "write I2 0 3 aabbcc\n"
                                                             "write I2 3 2 ddee\n"
                                                             "write I2 5 3 050607\n"
                                                             "link I2 b.yurnlog\n"
                                                             "trunc I2 4\n"
                                                             "dirsync\n"
                                                             "rename b.yurnlog c.yurnlog\n"
                                                             "unlink a.yurnlog\n"
                                                             "create I3 d.yurnlog\n"
                                                             "write I3 0 596 " +
                                                                 filled_5a + "\n" +
                                                                 "close I1\n"
                                                                 "close I2\n"
                                                                 "close I3\n");
}

} // namespace
