// SPDX-License-Identifier: Apache-2.0
// Applications by bundle identifier: the workspace's part that the companion
// application needs.
//
// An application is found in the configured folders either as a bundle
// ("<name>.app" with "Contents/Info.plist" naming the identifier; its executable is
// "Contents/MacOS/<CFBundleExecutable>") or through a ".desktop" file whose
// "X-Quilo-BundleIdentifier" key names it (its executable is the first word of
// "Exec", an absolute path). Running applications are those whose /proc/<pid>/exe
// is one of these executables. Programs open in a session of their own; URLs and
// folders open with xdg-open.
#pragma once

#include <string>
#include <vector>

namespace qx::companion {

struct QXApplication {
    std::string bundleIdentifier;
    std::string path;        // the bundle or the .desktop file
    std::string executable;  // absolute
};

class QXApplications {
public:
    explicit QXApplications(std::vector<std::string> folders = standardFolders());

    // "applications" in the XDG data folders, and /opt.
    static std::vector<std::string> standardFolders();

    std::vector<QXApplication> find(const std::string& bundleIdentifier) const;
    bool isRunning(const std::string& bundleIdentifier) const;
    // Starts the application's executable with the arguments, detached.
    bool open(const std::string& bundleIdentifier, const std::vector<std::string>& arguments, std::string* error) const;

    // Opens a URL or a folder with the desktop's handler.
    static bool openURL(const std::string& url, std::string* error);

private:
    std::vector<std::string> m_folders;
};

}  // namespace qx::companion
