// SPDX-License-Identifier: Apache-2.0
#include "companion/QXApplications.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "CompanionTestSupport.h"
#include "foundation/NSFileManager.h"

namespace qx_applications_test {

using namespace qx::companion;
using qxtest::TemporaryFolder;

// Lays out a temporary applications folder with one bundle and one desktop entry, then looks both
// up by bundle identifier and opens the entry with arguments. The entry's program is a script that
// writes its arguments to a marker file, so the test can read back exactly what reached the
// started process.
TEST(QXApplications, FindsBundlesAndDesktopEntriesAndOpensThem) {
    TemporaryFolder folder;
    const std::string apps = folder / "apps";
    const std::string marker = folder / "opened";
    // A bundle, and a desktop entry whose program records its arguments.
    qxtest::writeText(apps + "/Host.app/Contents/Info.plist",
                      "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.host</string>"
                      "<key>CFBundleExecutable</key><string>Host</string></dict></plist>");
    const std::string program = folder / "bin/tool";
    qxtest::writeText(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + "'\n", true);
    // The spaces around = must be tolerated, and the identifier in the second group must not count
    // as the entry's own.
    qxtest::writeText(apps + "/tool.desktop", "[Desktop Entry]\nName=Tool\nExec=" + program +
                                                  " %F\nX-Quilo-BundleIdentifier = com.example.tool\n"
                                                  "[Other Group]\nX-Quilo-BundleIdentifier=com.example.other\n");
    // The second folder is not created; a search folder that does not exist must leave the results
    // of the first intact.
    QXApplications applications({apps, folder / "missing"});
    const auto host = applications.find("com.example.host");
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].executable, apps + "/Host.app/Contents/MacOS/Host");
    ASSERT_EQ(applications.find("com.example.tool").size(), 1u);
    EXPECT_TRUE(applications.find("com.example.other").empty());

    std::string error;
    EXPECT_FALSE(applications.open("com.example.absent", {}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(applications.isRunning("com.example.absent"));
    ASSERT_TRUE(applications.open("com.example.tool", {"a b", "--c"}, &error)) << error;
    // The shell creates the marker before printf fills it, so waiting for existence alone could
    // read an empty file.
    ASSERT_TRUE(qxtest::runMainUntil([&] { return ns::fileExists(marker) && ns::fileInfo(marker, nullptr)->size > 0; }));
    EXPECT_EQ(*ns::readTextFile(marker, nullptr), "a b\n--c\n");
    // Never an option of the opener.
    EXPECT_FALSE(QXApplications::openURL("--help", &error));
}

}  // namespace qx_applications_test
