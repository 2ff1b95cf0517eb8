// The tools' output files: a report complete or absent under a name nobody can foretell,
// streams and logs never written through a link or into anything but a regular file,
// each record whole or absent on a full disk, and one file known by any of its names.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#else
#include <process.h>
#endif

#include "files/output_file.h"
#include "tests/support/small_disk.h"
#include "tests/support/text_files.h"

namespace {

using zorfiles::GrowingFile;
using zorfiles::ReplacedFile;
using zortest::Has;
using zortest::Slurp;

bool Exists(const std::string& path) {
    std::ifstream in(path);
    return in.good();
}

int Pid() {
#if defined(_WIN32)
    return _getpid();
#else
    return getpid();
#endif
}

TEST(ReplacedFile, IsCompleteOrAbsentUnderANameNobodyForetells) {
    const std::string path = "replaced_file_test.html";
    std::remove(path.c_str());
    std::string first;
    {
        ReplacedFile f;
        std::string error;
        ASSERT_TRUE(f.Open(path, &error)) << error;
        first = f.temporary();
        f.Write("half");
        EXPECT_FALSE(Exists(path));  // nothing in place until committed
    }
    EXPECT_FALSE(Exists(path));  // abandoned: no half-written file
    EXPECT_FALSE(Exists(first));
    {
        std::ofstream(path) << "old";
        ReplacedFile f;
        std::string error;
        ASSERT_TRUE(f.Open(path, &error)) << error;
        // Not the name a pid would give, nor the one before.
        EXPECT_NE(f.temporary(), path + ".part" + std::to_string(Pid()));
        EXPECT_NE(f.temporary(), first);
        f.Write("new ");
        f.Write("report");
        EXPECT_EQ(Slurp(path), "old");
        ASSERT_TRUE(f.Commit(&error)) << error;
    }
    EXPECT_EQ(Slurp(path), "new report");
    std::remove(path.c_str());

    ReplacedFile f;
    std::string error;
    EXPECT_FALSE(f.Open("no-such-folder/health.html", &error));
    EXPECT_TRUE(Has(error, "cannot write no-such-folder/health.html: ")) << error;
    EXPECT_FALSE(f.Open(".", &error));
    EXPECT_TRUE(Has(error, "it is a folder")) << error;
}

TEST(GrowingFile, EmptiesARegularFileAndAppendsWholeRecords) {
    const std::string path = "growing_file_test.csv";
    std::ofstream(path) << "an older run";
    GrowingFile f;
    std::string error;
    ASSERT_TRUE(f.Open(path, &error)) << error;
    EXPECT_EQ(Slurp(path), "");
    ASSERT_TRUE(f.Append("a,b\r\n", &error));
    ASSERT_TRUE(f.Append("1,2\r\n", &error));
    EXPECT_EQ(Slurp(path), "a,b\r\n1,2\r\n") << "visible while it grows";
    EXPECT_TRUE(f.Close(&error));
    std::remove(path.c_str());
}

// Reopened by its name (logrotate's SIGHUP): appended to where it stands, or a new file
// once the old one was moved away, which keeps what it had.
TEST(GrowingFile, ReopenAppendsOrStartsANewFileWhereTheOldWasMoved) {
    const std::string path = "growing_reopen.jsonl", moved = "growing_reopen.jsonl.1";
    std::remove(moved.c_str());
    GrowingFile f;
    std::string error;
    ASSERT_TRUE(f.Open(path, &error)) << error;
    ASSERT_TRUE(f.Append("1\n", &error));
    ASSERT_TRUE(f.Reopen(&error)) << error;
    ASSERT_TRUE(f.Append("2\n", &error));
    EXPECT_EQ(Slurp(path), "1\n2\n") << "reopened in place, nothing lost";
#if !defined(_WIN32)  // Windows renames no file that is open
    ASSERT_EQ(std::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(f.Append("3\n", &error));  // still the moved file's
    ASSERT_TRUE(f.Reopen(&error)) << error;
    ASSERT_TRUE(f.Append("4\n", &error));
    EXPECT_EQ(Slurp(moved), "1\n2\n3\n");
    EXPECT_EQ(Slurp(path), "4\n");
#endif
    EXPECT_TRUE(f.Close(&error));
    std::remove(path.c_str());
    std::remove(moved.c_str());
}

#if !defined(_WIN32)

// A link, a pipe or a device where a stream or a log should be: refused, and what the
// link points at is left as it was.
TEST(GrowingFile, RefusesALinkAPipeAndADevice) {
    std::ofstream("growing_victim") << "precious";
    std::remove("growing_link");
    ASSERT_EQ(symlink("growing_victim", "growing_link"), 0);
    std::remove("growing_fifo");
    ASSERT_EQ(mkfifo("growing_fifo", 0600), 0);
    struct Case {
        const char* path;
        const char* says;
    };
    for (const Case& c : {Case{"growing_link", "it is a symbolic link"},
                          Case{"growing_fifo", "it is not a regular file"},
                          Case{"/dev/zero", "it is not a regular file"}}) {
        SCOPED_TRACE(c.path);
        GrowingFile f;
        std::string error;
        EXPECT_FALSE(f.Open(c.path, &error));
        EXPECT_TRUE(Has(error, c.says)) << error;
        std::FILE* log = zorfiles::OpenSharedLog(c.path, &error);
        EXPECT_EQ(log, nullptr);
        EXPECT_TRUE(Has(error, c.says)) << error;
        if (log != nullptr) {
            std::fclose(log);
        }
    }
    EXPECT_EQ(Slurp("growing_victim"), "precious");
    // The report's file replaces a link there, and never writes through it.
    ReplacedFile r;
    std::string error;
    ASSERT_TRUE(r.Open("growing_link", &error)) << error;
    r.Write("report");
    ASSERT_TRUE(r.Commit(&error)) << error;
    EXPECT_EQ(Slurp("growing_victim"), "precious");
    EXPECT_EQ(Slurp("growing_link"), "report");
    EXPECT_FALSE(r.Open("growing_fifo", &error));
    EXPECT_TRUE(Has(error, "it is not a regular file")) << error;
    for (const char* p : {"growing_victim", "growing_link", "growing_fifo"}) {
        std::remove(p);
    }
}

TEST(SharedLog, AppendsToARegularFileOrTheNullDevice) {
    const std::string path = "shared_log_test.log";
    std::ofstream(path) << "run 1\n";
    std::string error;
    std::FILE* f = zorfiles::OpenSharedLog(path, &error);
    ASSERT_NE(f, nullptr) << error;
    std::fputs("run 2\n", f);
    std::fclose(f);
    EXPECT_EQ(Slurp(path), "run 1\nrun 2\n");
    std::remove(path.c_str());
    f = zorfiles::OpenSharedLog("/dev/null", &error);
    EXPECT_NE(f, nullptr) << error;
    if (f != nullptr) {
        std::fclose(f);
    }
}

#endif

TEST(SameFile, KnowsOneFileByAnyOfItsNames) {
    std::ofstream("same_file_a") << "x";
    EXPECT_TRUE(zorfiles::SameFile("same_file_a", "./same_file_a"));
    EXPECT_FALSE(zorfiles::SameFile("same_file_a", "same_file_b"));
    // Neither exists: the same folder and name.
    EXPECT_TRUE(zorfiles::SameFile("same_file_new", "./same_file_new"));
    EXPECT_FALSE(zorfiles::SameFile("same_file_new", "same_file_other"));
#if !defined(_WIN32)
    ASSERT_EQ(link("same_file_a", "same_file_hard"), 0);
    EXPECT_TRUE(zorfiles::SameFile("same_file_a", "same_file_hard"));
    std::remove("same_file_hard");
#endif
    std::remove("same_file_a");
    EXPECT_EQ(zorfiles::SameFileClash({{"--csv", "x.csv"}, {"--report", "-"}, {"--pcap", ""}},
                                      {{"the log", "-"}}),
              "");
    EXPECT_EQ(zorfiles::SameFileClash({{"--csv", "x.csv"}, {"--report", "./x.csv"}}, {}),
              "--report ./x.csv is the same file as --csv x.csv: give each output a file of its "
              "own, apart from what is read");
}

// On a full disk a record goes out whole or not at all, and the error names the cause.
TEST(GrowingFile, OnAFullDiskEndsOnAWholeRecord) {
    zortest::SmallDisk disk(4096);
    if (!disk.Ready()) {
        GTEST_SKIP() << disk.Why();
    }
    GrowingFile f;
    std::string error;
    ASSERT_TRUE(f.Open(disk.Path("rows.csv"), &error)) << error;
    const std::string row = "2026-12-18T17:40:01.123Z,1,151,0,99.25,33.200,1,,\r\n";
    size_t rows = 0;
    while (f.Append(row, &error)) {
        ++rows;
    }
    EXPECT_TRUE(Has(error, "No space left on device")) << error;
    EXPECT_EQ(Slurp(disk.Path("rows.csv")).size(), rows * row.size());
    EXPECT_FALSE(f.Append(row, &error)) << "a stream that failed stays ended";
    f.Close(&error);

    ReplacedFile r;
    ASSERT_TRUE(r.Open(disk.Path("health.html"), &error)) << error;
    r.Write(std::string(8192, 'x'));
    EXPECT_FALSE(r.Commit(&error));
    EXPECT_TRUE(Has(error, "No space left on device")) << error;
    EXPECT_FALSE(Exists(disk.Path("health.html")));
}

}  // namespace
