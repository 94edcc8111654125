// SPDX-License-Identifier: Apache-2.0
// Registration of the embedded plug-in service with the plug-in registry, and the
// proof that hosts can now discover exactly this copy.
//
// A check runs the registry tool (argv only, never a shell) on the registration
// queue: the listing before, the submission, then up to four listings 0.35 s apart
// until one lists this copy. The main thread owns the state, the card's display and
// the record "Registration.json" (0600: it names a path and a process id).
#pragma once

#include <sys/types.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/NSDispatch.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"

namespace qx::companion {

// The serial queue "com.quilo.color.registration" every tool run happens on.
ns::SerialQueue& QXPluginRegistrationQueue();

// What a tool run gave: `code` is the exit status, -1 when it did not start, -2 when
// it was stopped at the limit; `output` its standard output and error as UTF-8.
struct ToolResult {
    long long code = 0;
    std::string output;
    ns::Value dictionary() const;
};

inline constexpr const char* kPluginKitStartFailure = "无法启动插件登记服务";
inline constexpr const char* kPluginKitTimeout = "插件登记服务响应超时";
inline constexpr const char* kPluginIncomplete = "未找到完整的插件组件。请从发布地址重新安装Quilo调色。";
inline constexpr const char* kPluginRegistered =
    "已确认当前插件登记。请在 Final Cut Pro 中实际应用并确认效果正常；若宿主已打开，请保存后重新打开。";
inline constexpr const char* kPluginNotRegistered = "插件注册尚未完成。请点击“重新检查”，或重新安装后再试。窗口将保持打开。";

// The user default that overrides the registry tool's installed path.
inline constexpr const char* kPluginKitToolPathKey = "pluginKitToolPath";

struct RegistrationConfiguration {
    std::string bundlePath;  // the application's bundle; the service lies at QXPluginRelativePath in it
    std::string bundleIdentifier;
    std::string version;  // CFBundleShortVersionString
    std::string build;    // CFBundleVersion
    std::string executable;
    pid_t pid = 0;
    std::string toolPath;  // the registry tool
    double toolLimit = 8;
    double discoveryDelay = 0.35;
    int discoveryAttempts = 4;
    std::string recordFolder;  // where "Registration.json" goes

    // This process: its executable, the bundle folder beside it, the registry tool
    // installed there (or the one the user default names) and "com.quilo.color" in
    // the user's data folder.
    static RegistrationConfiguration forProcess(std::string bundleIdentifier, std::string version, std::string build);
    std::string pluginPath() const;
};

// Runs the registry tool (synchronous; any thread).
ToolResult QXRunPluginKit(const RegistrationConfiguration& configuration, const std::vector<std::string>& arguments);
// Whether a listing names the service "com.quilo.color.XPC(1.1)" at `path`.
bool QXRegistryContainsPlugin(const ToolResult& listing, const std::string& path);

// What the registration card shows.
struct RegistrationDisplay {
    using Colour = std::array<double, 3>;
    std::string statusTitle;
    Colour statusColour{1, 1, 1};
    std::string statusDetail;
    std::string retryTitle = "重新检查";
    bool retryEnabled = true;
    bool progressIndeterminate = false;
    double progress = 0;
    Colour tint{1.0, 0.67, 0.3};
    bool confirmEnabled = false;
    std::string exitDetail;
};

class QXPluginRegistration {
public:
    enum State { Checking = 0, Submitting = 1, Registered = 2, Failed = 3 };

    explicit QXPluginRegistration(RegistrationConfiguration configuration);
    ~QXPluginRegistration();
    QXPluginRegistration(const QXPluginRegistration&) = delete;
    QXPluginRegistration& operator=(const QXPluginRegistration&) = delete;

    // Main thread. Starts a check unless one is running.
    void checkRegistration();
    // Main thread. Ends a check (ignored while terminating).
    void finishRegistration(bool success, const std::string& message, const ns::Dictionary& results);
    // Main thread. The user confirmed the effect in a host (only when registered).
    void confirmHost();
    // Main thread. The listing before was taken; the submission starts.
    void submissionStarted();
    // The closing note of a registered check, after the telemetry switch.
    void refreshBackgroundState();
    bool writeDiagnostics(qx::Error* error = nullptr) const;

    State registrationState() const { return m_state; }
    bool isRunning() const { return m_hasRecord && (m_state == Checking || m_state == Submitting); }
    const RegistrationDisplay& display() const { return m_display; }
    const ns::Dictionary& diagnostics() const { return m_diagnostics; }
    std::string recordPath() const;
    void setTerminating() { m_terminating = true; }

    // Called on the main thread after every change of the display.
    std::function<void()> changed;
    // Called when a confirmation hides the window.
    std::function<void()> orderOut;

private:
    void notify();

    RegistrationConfiguration m_configuration;
    State m_state = Checking;
    bool m_hasRecord = false;
    bool m_terminating = false;
    ns::Dictionary m_diagnostics;
    RegistrationDisplay m_display;
    std::shared_ptr<QXPluginRegistration*> m_self;  // cleared at destruction; late results see null
};

}  // namespace qx::companion
