// SPDX-License-Identifier: Apache-2.0
// Files: atomic writes, refused symbolic links and non-regular files, size limits,
// listings and the XDG folders.
#include "foundation/NSFileManager.h"

#include <gtest/gtest.h>

#include "QXTestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class FileFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder.empty()); }
    std::string path(const char* name) const { return ns::appendPathComponent(folder, name); }
    qxtest::TemporaryFolder temporary{"qx-files"};
    const std::string folder = temporary.path();
};

// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had) setenv(m_name.c_str(), m_old.c_str(), 1);
        else unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

TEST_F(FileFixture, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
    qx::Error error;
    ASSERT_TRUE(ns::writeFileAtomically(path("prefs.plist"), std::string_view("first version"), &error, 0600))
        << error.localizedDescription;
    ASSERT_TRUE(ns::writeFileAtomically(path("prefs.plist"), std::string_view("second"), &error, 0600));
    EXPECT_EQ(ns::readTextFile(path("prefs.plist"), &error).value_or(""), "second");
    struct stat st {};
    ASSERT_EQ(stat(path("prefs.plist").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto entries = ns::contentsOfDirectory(folder, &error, true);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u) << "a temporary file was left behind";
    EXPECT_EQ((*entries)[0].name, "prefs.plist");
    EXPECT_EQ((*entries)[0].size, 6u);

    // A write into a missing folder fails cleanly with the POSIX error.
    EXPECT_FALSE(ns::writeFileAtomically(path("missing/file"), std::string_view("x"), &error));
    EXPECT_TRUE(error.is(qx::kPOSIXErrorDomain, ENOENT));
    EXPECT_EQ(error.filePath, path("missing/file"));
}

TEST_F(FileFixture, AtomicWriteSweepsTemporariesThatKilledWritesLeftBehind) {
    const std::string target = path("QuiloColorTables.bin");
    const std::vector<char> large(4 << 20, 'x');
    auto names = [&] {
        std::vector<std::string> result;
        for (const ns::FileInfo& entry : ns::contentsOfDirectory(folder, nullptr, true).value_or(std::vector<ns::FileInfo>{}))
            result.push_back(entry.name);
        std::sort(result.begin(), result.end());
        return result;
    };
    // A writer killed in the middle of its write: the file-size limit stops it with
    // SIGXFSZ once 1 MiB of its temporary file is written. Each killed writer leaves
    // its own temporary; the next one sweeps the one before.
    std::vector<std::string> left;
    for (int kill = 0; kill < 2; ++kill) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            const rlimit limit{1 << 20, 1 << 20};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
            ns::writeFileAtomically(target, large.data(), large.size(), nullptr);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        const std::vector<std::string> now = names();
        ASSERT_EQ(now.size(), 1u) << "one temporary file, the last killed writer's";
        EXPECT_EQ(now[0].rfind(".QuiloColorTables.bin.tmp-", 0), 0u) << now[0];
        if (!left.empty()) {
            EXPECT_NE(now[0], left[0]);
        }
        left = now;
    }

    // Files the sweep must leave: a write in progress elsewhere (its lock is held),
    // temporaries of another target, and names that only look alike.
    const std::string live = path(".QuiloColorTables.bin.tmp-Live01");
    const int liveFd = ::open(live.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    const std::vector<std::string> kept = {".Other.bin.tmp-abc123", ".QuiloColorTables.bin.tmp-abc12",
                                           "QuiloColorTables.bin.tmp-abc123", ".QuiloColorTables.bin.tmp-abc12!"};
    for (const std::string& name : kept) ASSERT_TRUE(ns::writeFileAtomically(path(name.c_str()), std::string_view("k"), nullptr));

    qx::Error error;
    ASSERT_TRUE(ns::writeFileAtomically(target, std::string_view("tables"), &error)) << error.localizedDescription;
    std::vector<std::string> expected = kept;
    expected.push_back(".QuiloColorTables.bin.tmp-Live01");
    expected.push_back("QuiloColorTables.bin");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(ns::readTextFile(target, &error).value_or(""), "tables");

    // Once its writer is gone, the next write of the target removes it too.
    ::close(liveFd);
    ASSERT_TRUE(ns::writeFileAtomically(target, std::string_view("again"), &error));
    EXPECT_FALSE(ns::fileExists(live));
}

TEST_F(FileFixture, ReadsRefuseLinksWhenAskedNonRegularFilesAndOversizedFiles) {
    ASSERT_TRUE(ns::writeFileAtomically(path("real.cube"), std::string_view("LUT_3D_SIZE 2\n"), nullptr));
    ASSERT_EQ(symlink(path("real.cube").c_str(), path("link.cube").c_str()), 0);
    qx::Error error;
    EXPECT_TRUE(ns::readFile(path("link.cube"), &error)) << "links are followed unless refused";
    ns::ReadOptions noFollow;
    noFollow.noFollow = true;
    EXPECT_FALSE(ns::readFile(path("link.cube"), &error, noFollow));
    EXPECT_TRUE(error.is(qx::kPOSIXErrorDomain, ELOOP)) << error.localizedDescription;
    EXPECT_TRUE(ns::readFile(path("real.cube"), &error, noFollow));

    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_FALSE(ns::readFile(path("fifo"), &error)) << "a FIFO must neither block nor be read";
    EXPECT_TRUE(error.is(qx::kCocoaErrorDomain, ns::kFileReadUnknownError));
    EXPECT_FALSE(ns::readFile(folder, &error));

    ns::ReadOptions small;
    small.maxSize = 4;
    EXPECT_FALSE(ns::readFile(path("real.cube"), &error, small));
    EXPECT_TRUE(error.is(qx::kCocoaErrorDomain, ns::kFileReadTooLargeError));
    EXPECT_FALSE(ns::readFile(path("absent"), &error));
    EXPECT_TRUE(error.is(qx::kPOSIXErrorDomain, ENOENT));

    auto info = ns::fileInfo(path("link.cube"), &error);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isSymbolicLink);
    auto listed = ns::contentsOfDirectory(folder, &error);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
}

TEST_F(FileFixture, FoldersAndPathStrings) {
    qx::Error error;
    ASSERT_TRUE(ns::createDirectory(path("a/b/c"), true, &error, 0700)) << error.localizedDescription;
    EXPECT_TRUE(ns::createDirectory(path("a/b/c"), true, &error));
    EXPECT_TRUE(ns::directoryExists(path("a/b/c")));
    EXPECT_FALSE(ns::createDirectory(path("x/y"), false, &error));
    ASSERT_TRUE(ns::writeFileAtomically(path("a/file"), std::string_view("x"), nullptr));
    EXPECT_FALSE(ns::createDirectory(path("a/file"), true, &error));
    EXPECT_TRUE(error.is(qx::kPOSIXErrorDomain, ENOTDIR));
    EXPECT_TRUE(ns::removeItem(path("a/file"), &error));
    EXPECT_TRUE(ns::removeItem(path("a/b/c"), &error));
    EXPECT_TRUE(ns::removeItem(path("a/b/c"), &error)) << "a missing item is already removed";
    EXPECT_FALSE(ns::fileExists(path("a/b/c")));

    EXPECT_EQ(ns::appendPathComponent("/a/", "/b"), "/a/b");
    EXPECT_EQ(ns::appendPathComponent("/", "b"), "/b");
    EXPECT_EQ(ns::lastPathComponent("/a/b.cube/"), "b.cube");
    EXPECT_EQ(ns::deletingLastPathComponent("/a/b"), "/a");
    EXPECT_EQ(ns::deletingLastPathComponent("/a"), "/");
    EXPECT_EQ(ns::pathExtension("/x/Look.CUBE"), "CUBE");
    EXPECT_EQ(ns::pathExtension("/x/.favorites"), "");
    EXPECT_EQ(ns::pathExtension("/x.d/file"), "");
}

TEST_F(FileFixture, XDGFoldersFollowTheEnvironmentAndUserDirsFile) {
    ScopedEnv home("HOME", folder.c_str());
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
    ScopedEnv state("XDG_STATE_HOME", "/srv/state");
    ScopedEnv config("XDG_CONFIG_HOME", path("conf").c_str());
    ScopedEnv videos("XDG_VIDEOS_DIR", nullptr);
    EXPECT_EQ(ns::userDataDirectory(), folder + "/.local/share");
    EXPECT_EQ(ns::userCacheDirectory(), folder + "/.cache");
    EXPECT_EQ(ns::userStateDirectory(), "/srv/state");
    EXPECT_EQ(ns::userConfigDirectory(), path("conf"));
    EXPECT_EQ(ns::userVideosDirectory(), folder + "/Videos");

    ASSERT_TRUE(ns::createDirectory(path("conf"), true, nullptr));
    ASSERT_TRUE(ns::writeFileAtomically(path("conf/user-dirs.dirs"),
                                        std::string_view("# written by xdg-user-dirs-update\n"
                                                         "XDG_MUSIC_DIR=\"$HOME/Musik\"\n"
                                                         "XDG_VIDEOS_DIR=\"$HOME/视频\"\n"),
                                        nullptr));
    EXPECT_EQ(ns::userVideosDirectory(), folder + "/视频");
    ASSERT_TRUE(ns::writeFileAtomically(path("conf/user-dirs.dirs"),
                                        std::string_view("XDG_VIDEOS_DIR=\"$(touch /tmp/pwned)\"\n"), nullptr));
    EXPECT_EQ(ns::userVideosDirectory(), folder + "/Videos") << "values other than $HOME/... or absolute are ignored";
    ScopedEnv explicitVideos("XDG_VIDEOS_DIR", "/media/films");
    EXPECT_EQ(ns::userVideosDirectory(), "/media/films");
}

}  // namespace
