// SPDX-License-Identifier: Apache-2.0
// Tests of the LUT library: scanning rules and limits, canonical roots, the verified
// import with numbered names and rollback, the recent list in the user defaults,
// favourites checked with Python's plistlib, and the asynchronous forms.

#include "effect/QXLUTLibrary.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "effect/QXLUTFile.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSProgress.h"
#include "foundation/NSRunLoop.h"
#include "foundation/NSUserDefaults.h"
#include "foundation/NSValue.h"
#include "QXTestSupport.h"

namespace {

using TempFolder = qxtest::TemporaryFolder;

const std::string kValidCube = [] {
    std::string text = "LUT_3D_SIZE 2\n";
    for (int i = 0; i < 8; ++i) text += std::to_string(i & 1) + " " + std::to_string((i >> 1) & 1) + " " + std::to_string(i >> 2) + "\n";
    return text;
}();

void writeLibraryFile(const std::string& path, const std::string& bytes) {
    std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every path below `folder` (hidden ones included), relative and sorted.
std::vector<std::string> listTree(const std::string& folder) {
    std::vector<std::string> paths;
    FILE* pipe = popen(("cd '" + folder + "' && find . -mindepth 1 | sort").c_str(), "r");
    char line[4096];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string p(line);
        p.pop_back();
        paths.push_back(p.substr(2));
    }
    if (pipe) pclose(pipe);
    return paths;
}

std::vector<std::string> relativePaths(const std::vector<QXLUTLibraryEntry>& entries) {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.relativePath);
    return paths;
}

class QXLUTLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ns::UserDefaults::setRootDirectoryForTesting(m_defaults.path()); }
    void TearDown() override { ns::UserDefaults::setRootDirectoryForTesting(""); }

    std::shared_ptr<QXLUTLibrary> library(const std::string& root) {
        auto lib = QXLUTLibrary::create(root);
        EXPECT_TRUE(lib);
        return lib;
    }

    TempFolder m_defaults;
    TempFolder m_folder;
};

TEST_F(QXLUTLibraryTest, MissingRootScansEmptyAndFileRootFails) {
    const std::string root = m_folder / "not/yet";
    auto lib = library(root);
    EXPECT_EQ(lib->rootURL(), root);
    EXPECT_EQ(lib->folders(), std::vector<std::string>{""});
    qx::Error error;
    ASSERT_TRUE(lib->reload(&error)) << error.localizedDescription;
    EXPECT_TRUE(lib->entries().empty());
    EXPECT_EQ(lib->folders(), std::vector<std::string>{""});
    EXPECT_FALSE(ns::fileExists(root));

    writeLibraryFile(m_folder / "file", "x");
    auto onFile = library(m_folder / "file");
    EXPECT_FALSE(onFile->reload(&error));
    EXPECT_EQ(error.localizedDescription, "LUT 库目录无效");
    EXPECT_TRUE(error.is(QXLUTLibraryErrorDomain, 1));

    EXPECT_FALSE(QXLUTLibrary::create("https://example.com/luts"));
    EXPECT_FALSE(QXLUTLibrary::create(""));
    EXPECT_TRUE(QXLUTLibrary::create("file://" + m_folder.path()));
}

TEST_F(QXLUTLibraryTest, ScanListsCubeFilesSortedAndSkipsHiddenLinksAndPackages) {
    const std::string root = m_folder / "lib";
    for (const char* name : {"A.CUBE", "b.cube.txt", ".hidden.cube", "Film/10.cube", "Film/2.cube", "Film/Warm/x.cube",
                             "Film/.secret/y.cube", "Thing.app/inner.cube", "notes.txt"}) {
        writeLibraryFile(root + "/" + name, "not parsed by the scan");
    }
    writeLibraryFile(m_folder / "outside/z.cube", kValidCube);
    ASSERT_EQ(::symlink((m_folder / "outside/z.cube").c_str(), (root + "/link.cube").c_str()), 0);
    ASSERT_EQ(::symlink((m_folder / "outside").c_str(), (root + "/linkdir").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/pipe.cube").c_str(), 0600), 0);

    auto lib = library(root);
    ns::Progress progress;
    qx::Error error;
    ASSERT_TRUE(lib->reloadProgress(&progress, &error)) << error.localizedDescription;
    EXPECT_EQ(relativePaths(lib->entries()),
              (std::vector<std::string>{"A.CUBE", "Film/2.cube", "Film/10.cube", "Film/Warm/x.cube"}));
    EXPECT_EQ(lib->folders(), (std::vector<std::string>{"", "Film", "Film/Warm", "Thing.app"}));
    const QXLUTLibraryEntry deep = lib->entries()[3];
    EXPECT_EQ(deep.name, "x");
    EXPECT_EQ(deep.path, root + "/Film/Warm/x.cube");
    EXPECT_EQ(deep.relativeFolder, "Film/Warm");
    EXPECT_EQ(lib->entries()[0].relativeFolder, "");
    // Every visible item counts once: eight in the root, three in Film, one in Warm;
    // the package is not entered.
    EXPECT_EQ(progress.completedUnitCount(), 12);
}

TEST_F(QXLUTLibraryTest, ScanOverTheFileLimitKeepsThePreviousLists) {
    const std::string root = m_folder / "big";
    writeLibraryFile(root + "/first.cube", "");
    auto lib = library(root);
    ASSERT_TRUE(lib->reload(nullptr));
    ASSERT_EQ(lib->entries().size(), 1u);
    ASSERT_EQ(std::system(("cd '" + root + "' && seq 1 10000 | sed 's/$/.cube/' | xargs touch").c_str()), 0);
    qx::Error error;
    EXPECT_FALSE(lib->reload(&error));
    EXPECT_EQ(error.localizedDescription, "LUT 库超过 10,000 个文件限制");
    EXPECT_EQ(lib->entries().size(), 1u);
    ASSERT_EQ(::unlink((root + "/first.cube").c_str()), 0);
    ASSERT_TRUE(lib->reload(&error)) << error.localizedDescription;
    EXPECT_EQ(lib->entries().size(), 10000u);
    EXPECT_EQ(lib->entries()[1].name, "2");
}

TEST_F(QXLUTLibraryTest, CanonicalRootResolvesLinksOfTheExistingPart) {
    ASSERT_EQ(::mkdir((m_folder / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((m_folder / "real").c_str(), (m_folder / "alias").c_str()), 0);
    EXPECT_EQ(QXLUTCanonicalURL(m_folder / "alias/./sub//more/"), m_folder / "real/sub/more");
    auto lib = library(m_folder / "alias/luts");
    EXPECT_EQ(lib->rootURL(), m_folder / "real/luts");
    EXPECT_EQ(lib->recentPreferenceKey(), "com.quilo.color.lookLUTPreview.recentPaths|" + (m_folder / "real/luts"));
}

TEST_F(QXLUTLibraryTest, ImportNumbersClashingNamesAndRecreatesFolders) {
    const std::string root = m_folder / "lib";
    writeLibraryFile(root + "/A.cube", kValidCube);
    writeLibraryFile(root + "/Set/x/y.cube", kValidCube);
    writeLibraryFile(m_folder / "in/A.cube", kValidCube);
    writeLibraryFile(m_folder / "in/Set/x/y.cube", kValidCube);
    writeLibraryFile(m_folder / "in/Set/x/readme.txt", "skipped");
    writeLibraryFile(m_folder / "in/Set/new.Cube", kValidCube);
    auto lib = library(root);

    qx::Error error;
    auto first = lib->importURLs({m_folder / "in/A.cube"}, &error);
    ASSERT_TRUE(first) << error.localizedDescription;
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].path, root + "/A 2.cube");
    EXPECT_EQ((*first)[0].name, "A 2");
    auto second = lib->importURLs({"file://" + m_folder.path() + "/in/A.cube"}, &error);
    ASSERT_TRUE(second) << error.localizedDescription;
    EXPECT_EQ((*second)[0].relativePath, "A 3.cube");

    ns::Progress progress;
    auto folder = lib->importURLs({m_folder / "in/Set"}, &progress, &error);
    ASSERT_TRUE(folder) << error.localizedDescription;
    EXPECT_EQ(relativePaths(*folder), (std::vector<std::string>{"Set/new.Cube", "Set/x/y 2.cube"}));
    EXPECT_EQ(progress.totalUnitCount(), 4);
    EXPECT_EQ(progress.completedUnitCount(), 4);
    EXPECT_EQ(progress.localizedDescription(), "正在导入 2/2");
    // The import rescans: the library lists the copies.
    EXPECT_EQ(relativePaths(lib->entries()),
              (std::vector<std::string>{"A 2.cube", "A 3.cube", "A.cube", "Set/new.Cube", "Set/x/y 2.cube",
                                        "Set/x/y.cube"}));
    EXPECT_EQ(listTree(root).size(), 8u);  // six files, Set and Set/x: no temporary files
}

TEST_F(QXLUTLibraryTest, ImportRefusals) {
    const std::string root = m_folder / "lib";
    writeLibraryFile(root + "/inside.cube", kValidCube);
    writeLibraryFile(m_folder / "in/A.cube", kValidCube);
    writeLibraryFile(m_folder / "in/image.png", "png");
    writeLibraryFile(m_folder / "in/plain", kValidCube);
    ASSERT_EQ(::mkdir((m_folder / "empty").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((m_folder / "in/A.cube").c_str(), (m_folder / "link.cube").c_str()), 0);
    ASSERT_EQ(::symlink(root.c_str(), (m_folder / "door").c_str()), 0);
    auto lib = library(root);
    const auto fileURL = [](const std::string& path) {
        std::string url = "file://";
        url += path;
        return url;
    };

    const struct {
        std::string url;
        std::string message;
    } cases[] = {
        {"https://example.com/A.cube", "只能导入本机 LUT 文件"},
        // An escaped NUL must not turn "plain\0.cube" into the file "plain".
        {fileURL(m_folder / "in/plain%00.cube"), "只能导入本机 LUT 文件"},
        {(m_folder / "in/plain").append(1, '\0').append(".cube"), "只能导入本机 LUT 文件"},
        {m_folder / "link.cube", "不导入符号链接或特殊文件"},
        {root + "/inside.cube", "此 LUT 已位于浏览库中"},
        {m_folder / "door/inside.cube", "此 LUT 已位于浏览库中"},
        {root, "此 LUT 已位于浏览库中"},
        {m_folder / "in/image.png", "请选择 .cube 文件或包含它们的文件夹"},
        {m_folder / "empty", "没有找到可导入的 .cube 文件"},
    };
    for (const auto& c : cases) {
        qx::Error error;
        EXPECT_FALSE(lib->importURLs({c.url}, &error)) << c.url;
        EXPECT_EQ(error.localizedDescription, c.message) << c.url;
    }
    qx::Error error;
    EXPECT_FALSE(lib->importURLs({m_folder / "in/missing.cube"}, &error));
    EXPECT_TRUE(error.is(qx::kPOSIXErrorDomain, ENOENT));

    ns::Progress cancelled;
    cancelled.cancel();
    EXPECT_FALSE(lib->importURLs({m_folder / "in/A.cube"}, &cancelled, &error));
    EXPECT_TRUE(error.is(qx::kCocoaErrorDomain, qx::kUserCancelledError));
    EXPECT_EQ(listTree(root), std::vector<std::string>{"inside.cube"});
}

// One unreadable file fails the import before anything is copied; the message names
// the file and keeps the reader's domain, code and message.
TEST_F(QXLUTLibraryTest, ImportVerifiesEveryFileFirst) {
    const std::string root = m_folder / "lib";
    writeLibraryFile(m_folder / "in/a.cube", kValidCube);
    writeLibraryFile(m_folder / "in/b.cube", "LUT_3D_SIZE 2\n0 0\n");
    writeLibraryFile(m_folder / "in/c.cube", kValidCube);
    auto lib = library(root);
    qx::Error error;
    EXPECT_FALSE(lib->importURLs({m_folder / "in"}, &error));
    EXPECT_EQ(error.localizedDescription, "b.cube：LUT 第 2 行含无效数字或多余内容");
    EXPECT_TRUE(error.is(QXLUTLibraryErrorDomain, 1));
    EXPECT_EQ(error.filePath, m_folder / "in/b.cube");
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->localizedDescription, "LUT 第 2 行含无效数字或多余内容");
    EXPECT_FALSE(ns::fileExists(root));  // verification precedes even the root
}

// A copy that fails part-way through the import removes every earlier copy and
// leaves no temporary file; folders made on the way may stay.
TEST_F(QXLUTLibraryTest, FailedCopyRollsBackEverything) {
    const std::string root = m_folder / "lib";
    writeLibraryFile(root + "/keep.cube", kValidCube);
    for (const char* name : {"a.cube", "b.cube", "c.cube"}) writeLibraryFile(m_folder / ("in/Set/" + std::string(name)), kValidCube);
    auto lib = library(root);
    ASSERT_TRUE(lib->reload(nullptr));

    QXLUTLibrary::failCopyAfterForTesting(2);
    qx::Error error;
    EXPECT_FALSE(lib->importURLs({m_folder / "in/Set"}, &error));
    QXLUTLibrary::failCopyAfterForTesting(-1);
    EXPECT_TRUE(error.is(qx::kPOSIXErrorDomain, EIO));
    EXPECT_EQ(error.localizedDescription.rfind("c.cube：", 0), 0u) << error.localizedDescription;
    EXPECT_EQ(listTree(root), (std::vector<std::string>{"Set", "keep.cube"}));
    EXPECT_EQ(relativePaths(lib->entries()), std::vector<std::string>{"keep.cube"});

    // A destination folder that is a file fails the copy the same way.
    writeLibraryFile(m_folder / "in2/Set/x/y.cube", kValidCube);
    writeLibraryFile(m_folder / "in2/Set/a.cube", kValidCube);
    writeLibraryFile(root + "/Set/x", "a file where a folder is needed");
    EXPECT_FALSE(lib->importURLs({m_folder / "in2/Set"}, &error));
    EXPECT_EQ(error.localizedDescription, "y.cube：LUT 目标文件夹含符号链接或非目录项");
    EXPECT_EQ(listTree(root), (std::vector<std::string>{"Set", "Set/x", "keep.cube"}));
}

TEST_F(QXLUTLibraryTest, RecentListRules) {
    auto lib = library(m_folder / "lib");
    ns::UserDefaults& defaults = ns::UserDefaults::standard();
    lib->recordUsedPath("relative/a.cube");
    lib->recordUsedPath("/abs/picture.png");
    EXPECT_TRUE(defaults.objectForKey(lib->recentPreferenceKey()).isNil());

    for (int i = 0; i < 41; ++i) lib->recordUsedPath("/luts/" + std::to_string(i) + ".CUBE");
    std::vector<std::string> paths = lib->recentPaths();
    ASSERT_EQ(paths.size(), 40u);
    EXPECT_EQ(paths.front(), "/luts/40.CUBE");
    EXPECT_EQ(paths.back(), "/luts/1.CUBE");
    lib->recordUsedPath("/luts/20.CUBE");
    EXPECT_EQ(lib->recentPaths()[0], "/luts/20.CUBE");
    EXPECT_EQ(lib->recentPaths().size(), 40u);

    // Values of other kinds are skipped; recording the path already first writes nothing.
    ns::Array stored{ns::Value("/luts/first.cube"), ns::Value(7), ns::Value("/luts/first.cube"), ns::Value("x.cube"),
                     ns::Value("/luts/second.cube")};
    ASSERT_TRUE(defaults.setObject(ns::Value(stored), lib->recentPreferenceKey()));
    EXPECT_EQ(lib->recentPaths(), (std::vector<std::string>{"/luts/first.cube", "/luts/second.cube"}));
    lib->recordUsedPath("/luts/first.cube");
    EXPECT_EQ(defaults.objectForKey(lib->recentPreferenceKey()).count(), 5u);

    // A recent file outside the scan is listed by its full path.
    writeLibraryFile(lib->rootURL() + "/Warm/in.cube", kValidCube);
    ASSERT_TRUE(lib->reload(nullptr));
    lib->recordUsedPath(lib->rootURL() + "/Warm/in.cube");
    const auto recent = lib->recentEntries();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0].relativePath, "Warm/in.cube");
    EXPECT_EQ(recent[0].relativeFolder, "Warm");
    EXPECT_EQ(recent[1], (QXLUTLibraryEntry{"first", "/luts/first.cube", "/luts/first.cube", ""}));

    // Each root keeps its own list.
    EXPECT_TRUE(library(m_folder / "other")->recentPaths().empty());
}

TEST_F(QXLUTLibraryTest, FavouritesFileIsAPropertyListPythonReads) {
    const std::string root = m_folder / "lib";
    auto lib = library(root);
    qx::Error error;
    ASSERT_TRUE(lib->setFavorite(true, root + "/Film/10.cube", &error)) << error.localizedDescription;
    ASSERT_TRUE(lib->setFavorite(true, root + "/Film/2.cube", &error));
    ASSERT_TRUE(lib->setFavorite(true, root + "/a.cube", &error));
    ASSERT_TRUE(lib->setFavorite(false, root + "/a.cube", &error));
    EXPECT_TRUE(lib->isFavoritePath(root + "/Film/2.cube"));
    EXPECT_FALSE(lib->isFavoritePath(root + "/a.cube"));

    for (const std::string& bad : {m_folder / "elsewhere.cube", root + "/../lib/x.cube", root + "/", root}) {
        EXPECT_FALSE(lib->setFavorite(true, bad, &error)) << bad;
        EXPECT_EQ(error.localizedDescription, "只能收藏浏览库中的 LUT");
    }

    const std::string script = "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'), fmt=plistlib.FMT_XML); "
                               "print('|'.join(d['relativePaths']), len(d))";
    FILE* pipe = popen(("python3 -c \"" + script + "\" '" + root + "/.favorites.plist'").c_str(), "r");
    ASSERT_TRUE(pipe);
    char line[512] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, pipe));
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(std::string(line), "Film/2.cube|Film/10.cube 1\n");

    // A new library reads them back, ignoring absolute and ".." entries.
    const std::string write =
        "import plistlib,sys; plistlib.dump({'relativePaths': ['ok.cube', '/etc/x.cube', '../up.cube', 'a/../b.cube', "
        "3]}, open(sys.argv[1],'wb'))";
    ASSERT_EQ(std::system(("python3 -c \"" + write + "\" '" + root + "/.favorites.plist'").c_str()), 0);
    EXPECT_EQ(library(root)->favoritePaths(), std::set<std::string>{root + "/ok.cube"});
}

TEST_F(QXLUTLibraryTest, AsynchronousFormsFinishTheirProgress) {
    const std::string root = m_folder / "lib";
    writeLibraryFile(root + "/a.cube", kValidCube);
    writeLibraryFile(m_folder / "in/b.cube", kValidCube);
    auto lib = library(root);
    const auto wait = [](const bool& done) {
        for (int i = 0; i < 1000 && !done; ++i) ns::RunLoop::main().runUntil(ns::uptime() + 0.01);
    };

    bool done = false;
    bool ok = false;
    auto progress = lib->reloadAsync([&](const qx::Error* error) {
        done = true;
        ok = !error && ns::isMainThread();
    });
    EXPECT_EQ(progress->localizedDescription(), "正在扫描 LUT 文件夹…");
    wait(done);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lib->entries().size(), 1u);
    EXPECT_EQ(progress->totalUnitCount(), 1);
    EXPECT_TRUE(progress->isFinished());

    writeLibraryFile(m_folder / "file", "");
    auto broken = library(m_folder / "file");
    done = false;
    qx::Error failure;
    progress = broken->reloadAsync([&](const qx::Error* error) {
        done = true;
        if (error) failure = *error;
    });
    wait(done);
    EXPECT_EQ(failure.localizedDescription, "LUT 库目录无效");
    EXPECT_TRUE(progress->isFinished());

    done = false;
    std::vector<QXLUTLibraryEntry> imported;
    progress = lib->importURLsAsync({m_folder / "in/b.cube"}, [&](const auto& entries, const qx::Error* error) {
        done = true;
        if (entries && !error) imported = *entries;
    });
    // The import may already be under way on the file queue: the description is the
    // searching text it starts with or one of the per-file texts that follow it
    // (validating, then importing).
    const std::string described = progress->localizedDescription();
    EXPECT_TRUE(described == "正在查找 LUT 文件…" || described.rfind("正在校验 ", 0) == 0 ||
                described.rfind("正在导入 ", 0) == 0)
        << described;
    lib.reset();  // queued work keeps the library alive
    wait(done);
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0].path, root + "/b.cube");
}

TEST(QXLUTLibraryRoot, DefaultRootUnderTheVideosFolder) {
    const char* previous = std::getenv("XDG_VIDEOS_DIR");
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_VIDEOS_DIR", "/srv/media/Videos", 1);
    EXPECT_EQ(QXLUTLibrary::defaultRootURL(), "/srv/media/Videos/Quilo调色LUT/look LUTs");
    EXPECT_EQ(QXLUTLibrary::create()->rootURL(), "/srv/media/Videos/Quilo调色LUT/look LUTs");
    if (previous) ::setenv("XDG_VIDEOS_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_VIDEOS_DIR");
}

TEST(QXLUTLibraryOrder, FinderStyleComparison) {
    std::vector<std::string> names = {"10.cube", "b.cube", "2.cube", "A.cube", "a2.cube", "a10.cube", "B.cube"};
    std::stable_sort(names.begin(), names.end(), QXLUTLocalizedStandardLess);
    EXPECT_EQ(names, (std::vector<std::string>{"2.cube", "10.cube", "A.cube", "a2.cube", "a10.cube", "B.cube", "b.cube"}));
}

}  // namespace
