// SPDX-License-Identifier: Apache-2.0
// ns::Workspace: opening URLs, folders and applications, and the accessibility
// display options, for a headless Linux machine.
//
// Opening goes through an opener that tests replace. The default opener hands the
// target to xdg-open, started with posix_spawnp and an argument vector (never through
// a shell), standard input and output on /dev/null, and reaped in the background; it
// reports success when xdg-open could be started. Only http and https URLs, file URLs
// and absolute paths are opened, and nothing with control characters, so that the
// target can never be read as an option or reach another handler.
//
// Applications are found by bundle identifier only when registered (Linux has no
// bundle registry; the hosts the companion looks for are not installed here).
//
// The accessibility display options are flags; a change posts
// AccessibilityDisplayOptionsDidChange on the workspace's own notification centre.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "foundation/NSNotificationCenter.h"
#include "foundation/QXError.h"

namespace ns {

inline constexpr const char* WorkspaceAccessibilityDisplayOptionsDidChangeNotification =
    "NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification";

using AccessibilityDisplayOptions = std::uint32_t;
inline constexpr AccessibilityDisplayOptions AccessibilityDisplayIncreaseContrast = 1 << 0;
inline constexpr AccessibilityDisplayOptions AccessibilityDisplayDifferentiateWithoutColor = 1 << 1;
inline constexpr AccessibilityDisplayOptions AccessibilityDisplayReduceTransparency = 1 << 2;
inline constexpr AccessibilityDisplayOptions AccessibilityDisplayReduceMotion = 1 << 3;
inline constexpr AccessibilityDisplayOptions AccessibilityDisplayInvertColors = 1 << 4;

class Workspace {
public:
    static Workspace& shared();

    // Opens a target; false with an error when it is refused or cannot be opened.
    using Opener = std::function<bool(const std::string& target, qx::Error* error)>;
    // Null restores the default (xdg-open).
    void setOpener(Opener opener);
    bool openURL(const std::string& url, qx::Error* error = nullptr);
    // Whether the default opener would take the target (see the file comment).
    static bool isOpenableTarget(const std::string& target);

    // The path of the application registered under the bundle identifier.
    std::optional<std::string> URLForApplicationWithBundleIdentifier(const std::string& bundleIdentifier) const;
    void registerApplication(const std::string& bundleIdentifier, std::string path);
    void unregisterApplication(const std::string& bundleIdentifier);
    // Opens the application through the opener; the completion runs on the main queue
    // with the error, or null on success.
    void openApplicationAtURL(const std::string& path, std::function<void(const qx::Error* error)> completion);

    NotificationCenter& notificationCenter() { return m_center; }
    AccessibilityDisplayOptions accessibilityDisplayOptions() const {
        return m_options.load(std::memory_order_relaxed);
    }
    void setAccessibilityDisplayOptions(AccessibilityDisplayOptions options);
    bool accessibilityDisplayShouldIncreaseContrast() const {
        return accessibilityDisplayOptions() & AccessibilityDisplayIncreaseContrast;
    }
    bool accessibilityDisplayShouldDifferentiateWithoutColor() const {
        return accessibilityDisplayOptions() & AccessibilityDisplayDifferentiateWithoutColor;
    }
    bool accessibilityDisplayShouldReduceTransparency() const {
        return accessibilityDisplayOptions() & AccessibilityDisplayReduceTransparency;
    }
    bool accessibilityDisplayShouldReduceMotion() const {
        return accessibilityDisplayOptions() & AccessibilityDisplayReduceMotion;
    }
    bool accessibilityDisplayShouldInvertColors() const {
        return accessibilityDisplayOptions() & AccessibilityDisplayInvertColors;
    }

private:
    Workspace() = default;
    Opener m_opener;
    std::map<std::string, std::string> m_applications;
    NotificationCenter m_center;
    // Read by views that draw on host threads.
    std::atomic<AccessibilityDisplayOptions> m_options{0};
};

// The default opener: xdg-open through posix_spawnp, as described above.
bool OpenWithXDGOpen(const std::string& target, qx::Error* error);

}  // namespace ns
