// SPDX-License-Identifier: Apache-2.0
// The inspector's LUT rows: one per LUT slot of the effect, the camera input LUT
// ("input") and the look LUTs ("look0".."look4"). A row offers the LUT menu of the
// library, the thumbnail browser, a .cube file, removing the LUT, the library folder
// and (looks 1 to 4) an on/off switch.
//
// Choosing never writes blindly: the LUT is read and prepared in the background
// (the renderer's preparation, or the process's LUT cache without one), a newer
// choice for the same slot supersedes an older one, and only a successful
// preparation is committed to the asset state inside one host action. A reset of the
// slot, in this inspector or any other view (QXLUTLoadRegistry.h), cancels the load:
// it commits nothing and ends with the user-cancelled error. Every user interface
// that picks a LUT goes through setAssetPath (QXAssetTarget): the rows, the LUT
// browser, the look card's recent strip and the colour-management panel.
//
// Per slot a row is idle, loading ("正在载入…") or failed ("载入失败", the error as
// tooltip) until the next refresh, which shows the stored file's name or "无".
// All methods run on the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "appkit/NSButton.h"
#include "appkit/NSTextField.h"
#include "appkit/NSView.h"
#include "foundation/NSProgress.h"
#include "foundation/NSValue.h"
#include "foundation/QXError.h"
#include "fxplug/FxAPIManager.h"
#include "inspector/QXAssetBrowser.h"
#include "inspector/QXGraphicDelegate.h"

class QXRendererViews;
class QXLUTLibrary;

namespace qx {

class QXLUTLoad;

// The product's one alert: message "Quilo调色", the text (or "操作未完成" when none)
// and the one button "好". Every inspector action reports its failures here.
void QXShowError(const std::optional<std::string>& message);

inline constexpr std::array<std::string_view, 6> QXAssetKeys{"input", "look0", "look1", "look2", "look3", "look4"};

// Receives nil on success, else the error; always on the main queue.
using QXAssetCompletion = std::function<void(const qx::Error* error)>;

// The one entry for LUT choices.
class QXAssetTarget {
public:
    virtual ~QXAssetTarget() = default;
    // Prepares the LUT of `path` for slot `key` and commits it when ready; an empty
    // path removes the slot's LUT at once. Returns the preparation's progress.
    virtual std::shared_ptr<ns::Progress> setAssetPath(const std::string& path, const std::string& key,
                                                       QXAssetCompletion completion) = 0;
};

// Texts of the rows.
inline constexpr const char* QXAssetLoadingTitle = "正在载入…";
inline constexpr const char* QXAssetFailedTitle = "载入失败";
inline constexpr const char* QXAssetNoneTitle = "无";
inline constexpr const char* QXAssetEmptyToolTip = "选择输入转换或 LUT；点击网格图标浏览缩略图";
inline constexpr const char* QXAssetNoActionMessage = "宿主暂时无法应用 LUT，请重试";
inline constexpr const char* QXAssetRejectedMessage = "宿主未接受此 LUT，原来的选择已保留";

// One row's views: "row", "label", "choose", "remove", "browse", "folder", and
// "eye" for look1..look4. Every button's identifier is the slot key.
struct QXAssetRowViews {
    std::shared_ptr<ns::View> row;
    std::shared_ptr<ns::TextField> label;
    std::shared_ptr<ns::Button> choose;
    std::shared_ptr<ns::Button> remove;
    std::shared_ptr<ns::Button> browse;
    std::shared_ptr<ns::Button> folder;
    std::shared_ptr<ns::Button> eye;  // null for input and look0
};

// Places a row's controls in a row of width `width` (the inspector's layout).
void QXLayoutAssetRow(const QXAssetRowViews& views, double width);

class QXLUTAssetRows final : public QXAssetTarget {
public:
    struct Context {
        // The host's API manager (or a layer's manager); not owned.
        fx::APIManager* manager = nullptr;
        // Shared with the workspace window and the browsers; may be null.
        std::shared_ptr<QXLUTLibrary> library;
        // Prepares LUTs when set (not owned); else the process's LUT cache does.
        QXRendererViews* renderer = nullptr;
        // Whether the inspector is still in a window; late results are dropped
        // when it is not.
        std::function<bool()> inWindow;
        // The inspector's refresh (after a failed load, before the row is marked).
        std::function<void()> refresh;
        // The inspector's value writer (the looks' on/off switches); not owned.
        QXGraphicDelegate* writer = nullptr;
        // Opens the thumbnail browser for a slot at the row's browse button in place
        // of the registered browser (QXAssetBrowser.h), when set.
        std::function<void(const std::string& key, ns::View& sender)> browse;
    };

    explicit QXLUTAssetRows(Context context);
    ~QXLUTAssetRows() override;
    QXLUTAssetRows(const QXLUTAssetRows&) = delete;
    QXLUTAssetRows& operator=(const QXLUTAssetRows&) = delete;

    // Builds the row of a slot (identifier "asset:" + key) with its controls wired to
    // this controller, and keeps its views. `title` is the row's label.
    std::shared_ptr<ns::View> assetRow(const std::string& key, const std::string& title);
    // Keeps the views of a row the inspector built itself (its card rows); the
    // inspector routes the row's button actions to the methods below.
    void setRowViews(const std::string& key, QXAssetRowViews views) { m_rows[key] = std::move(views); }
    const QXAssetRowViews* rowViews(std::string_view key) const;

    // Row actions (sender: a button whose identifier is the slot key).
    void chooseAsset(ns::Button& sender);
    void browseAsset(ns::Button& sender);
    void removeAsset(ns::Button& sender);
    void openLibraryFolder(ns::Button& sender);
    void lookEnabled(ns::Button& sender);
    // The browser "browse" opened last, until it is replaced or the rows go.
    const std::shared_ptr<QXAssetBrowser>& browser() const { return m_browser; }
    void closeBrowser();
    const std::shared_ptr<QXLUTLibrary>& library() const { return m_context.library; }
    // What a browser for the slot is made with: the rows' library, the renderer's LUT
    // preview, the selected path, the palette, and a selection that commits to the slot
    // while the rows live (cancelled once they have gone).
    QXAssetBrowserRequest browserRequest(const std::string& key, const std::string& selectedPath);

    // The LUT menu's choice, performed after the menu closed.
    void queueAssetMenuCommand(const std::string& kind, const ns::Value& payload);
    void performAssetMenuCommand(const ns::Value& command);
    void chooseFileForKey(const std::string& key);

    std::shared_ptr<ns::Progress> setAssetPath(const std::string& path, const std::string& key,
                                               QXAssetCompletion completion) override;
    std::shared_ptr<ns::Progress> setAssetPath(const std::string& path, const std::string& key) {
        return setAssetPath(path, key, nullptr);
    }
    bool commitAssetPath(const std::string& path, const std::string& key, qx::Error* error);
    // Cancels every load in flight.
    void cancelAssetLoads();
    bool loading(std::string_view key) const { return m_assetLoads.count(std::string(key)) > 0; }

    // Shows the stored paths (the inspector's refresh): the file's name without its
    // extension, or "无"; "正在载入…" while a load is in flight; the eye of a look
    // from its parameter.
    void refreshRows(const ns::Value& paths);

private:
    bool inWindow() const { return !m_context.inWindow || m_context.inWindow(); }
    // The commit of a load as it lands: refused as cancelled, writing nothing, when the
    // tool that holds the load's slot is no longer in the project.
    bool commitAssetPath(const std::string& path, const std::string& key, const QXLUTLoad* landing,
                         qx::Error* error);
    void setChooseTitle(const std::string& key, const std::string& title);

    Context m_context;
    std::map<std::string, QXAssetRowViews, std::less<>> m_rows;
    std::map<std::string, std::shared_ptr<ns::Progress>> m_assetLoads;
    std::map<std::string, std::uint64_t> m_assetLoadIDs;
    std::uint64_t m_nextAssetLoadID = 0;
    ns::Value m_pendingAssetMenuCommand;
    bool m_menuScanRunning = false;
    std::shared_ptr<QXAssetBrowser> m_browser;
    // Expires with the controller: late completions then only report.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>(0);
};

}  // namespace qx
