// SPDX-License-Identifier: Apache-2.0
// The inspector's whole-effect actions: presets (save and load through the file
// panels), automatic grade and white balance, the colour sampler (white balance from
// a picked colour, or the HSL mixer's custom colour) and LUT export.
//
// In a standalone inspector the grade, white balance and export are requests to the
// effect object, posted with the host's API manager as object; in an embedded
// inspector that edits one tool layer the grade and white balance are computed here
// from the renderer's preview and written into the layer through the inspector's
// value writer. Every failure reaches the user through QXShowError.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "effect/QXNotifications.h"
#include "foundation/NSValue.h"
#include "fxplug/FxAPIManager.h"
#include "inspector/QXGraphicDelegate.h"

namespace qx {

inline constexpr const char* QXExportLUTDefaultName = "Quilo调色.cube";
inline constexpr const char* QXExportLUTMessage = "导出仅包含逐像素调色。纹理、清晰度和画面分析无法保存到 .cube LUT。";

// "file://" and the path with every byte outside the unreserved set and "/" escaped.
std::string QXFileURLForPath(const std::string& path);

class QXOneShotActions {
public:
    // The renderer's current preview capture (null before the first one).
    using PreviewSource = std::function<std::shared_ptr<const ns::Bytes>()>;

    struct Context {
        // The host's API manager, or the layer's manager of an embedded inspector;
        // not owned.
        fx::APIManager* manager = nullptr;
        // Embedded: the inspector edits one tool layer and writes here itself.
        bool embedded = false;
        // The inspector's value writer; not owned.
        QXGraphicDelegate* writer = nullptr;
        PreviewSource preview;
        // Called before a preset is written (the inspector's cancelAssetLoads).
        std::function<void()> cancelAssetLoads;
    };

    explicit QXOneShotActions(Context context);
    ~QXOneShotActions();
    QXOneShotActions(const QXOneShotActions&) = delete;
    QXOneShotActions& operator=(const QXOneShotActions&) = delete;

    // The preset of the effect now (see QXPresetSnapshot); nil without the host's
    // action interface.
    ns::Value presetSnapshot() const;
    // Save panel, then the snapshot written atomically to the chosen file.
    void savePreset();
    // Open panel, then the whole file checked before one host action writes it.
    void loadPreset();

    void autoGrade();
    void autoWhiteBalance();
    void sampleWhiteBalance() { sampleColor(true); }
    void sampleCustomColor() { sampleColor(false); }
    // True while a colour sampler is open.
    bool sampling() const { return *m_sampling; }

    // Save panel, then QXExportLUT with the chosen file's URL.
    void exportLUT();

private:
    void sampleColor(bool whiteBalance);
    void automatic(bool grade);

    Context m_context;
    // Shared with an open sampler's handler, which may outlive this object.
    std::shared_ptr<bool> m_sampling = std::make_shared<bool>(false);
    // Expires with this object, so that a late handler writes nowhere.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>(0);
};

}  // namespace qx
