// SPDX-License-Identifier: Apache-2.0
// Presets through the file panels, automatic grade and white balance, the colour
// sampler and LUT export.
#include "inspector/QXOneShotActions.h"

#include <cmath>
#include <string_view>

#include "appkit/NSColorSampler.h"
#include "appkit/NSSavePanel.h"
#include "effect/QXAutoGrade.h"
#include "effect/QXColorTables.h"
#include "foundation/NSNotificationCenter.h"
#include "fxplug/FxParameterAPI.h"
#include "inspector/QXLUTAssetRow.h"
#include "inspector/QXPreset.h"

namespace qx {

namespace {

// Entries that are not numbers are dropped, so the result may hold fewer keys than the dictionary,
// or none.
QXGraphicValues graphicValues(const ns::Value& dictionary) {
    QXGraphicValues values;
    for (const auto& [key, value] : dictionary.dictionary())
        if (value.isNumber()) values[key] = value.doubleValue();
    return values;
}

}  // namespace

std::string QXFileURLForPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    // The byte must be unsigned: a signed char above 0x7F would be negative, and its shifted value
    // would index outside kHex.
    for (unsigned char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 15]);
        }
    }
    return url;
}

QXOneShotActions::QXOneShotActions(Context context) : m_context(std::move(context)) {}

QXOneShotActions::~QXOneShotActions() = default;

ns::Value QXOneShotActions::presetSnapshot() const { return QXPresetSnapshot(m_context.manager); }

void QXOneShotActions::savePreset() {
    // Taken before the dialog opens, so the file holds the settings as they were when saving was
    // requested.
    const ns::Value snapshot = presetSnapshot();
    if (!snapshot) return;
    ns::SavePanel panel;
    panel.setNameFieldStringValue(QXPresetDefaultName);
    panel.setAllowedContentTypes({"json"});
    if (panel.runModal() != ns::ModalResponseOK || panel.URL().empty()) return;
    qx::Error error;
    if (!QXWritePreset(panel.URL(), snapshot, &error)) QXShowError(error.localizedDescription);
}

void QXOneShotActions::loadPreset() {
    ns::OpenPanel panel;
    panel.setAllowedContentTypes({"json"});
    panel.setAllowsMultipleSelection(false);
    panel.setCanChooseDirectories(false);
    panel.setCanChooseFiles(true);
    if (panel.runModal() != ns::ModalResponseOK || panel.URL().empty()) return;
    qx::Error error;
    const std::optional<QXPresetContents> preset = QXReadPresetFile(panel.URL(), &error);
    if (!preset) {
        QXShowError(error.localizedDescription);
        return;
    }
    // Placed after the file has been read, so a cancelled dialog or an unreadable preset leaves
    // running loads alone, and before the preset is applied.
    if (m_context.cancelAssetLoads) m_context.cancelAssetLoads();
    if (!QXApplyPreset(m_context.manager, *preset)) {
        // Without the action interface the load stops silently; a host that
        // refused a write is told to the user rather than passed off as loaded.
        if (m_context.manager && m_context.manager->api<fx::CustomParameterActionAPI_v4>())
            QXShowError(std::nullopt);
        return;
    }
    // The preset has already been applied here; this only tells the user which LUTs were not
    // found, one per line.
    if (!preset->missingLUTs.empty()) {
        std::string message = QXPresetMissingLUTsMessage;
        for (std::size_t i = 0; i < preset->missingLUTs.size(); ++i) {
            if (i > 0) message += "\n";
            message += preset->missingLUTs[i];
        }
        QXShowError(message);
    }
}

// Outside embedded mode nothing is computed here: the request is posted with the manager as its
// object, for an observer to act on. Embedded, the values come from the current preview and go
// straight to the writer; no preview, no writer or an empty result ends without a message.
void QXOneShotActions::automatic(bool grade) {
    if (!m_context.embedded) {
        ns::NotificationCenter::defaultCenter().post(
            grade ? QXAutoGradeRequested : QXAutoWhiteBalanceRequested,
            static_cast<const void*>(m_context.manager));
        return;
    }
    const std::shared_ptr<const ns::Bytes> preview = m_context.preview ? m_context.preview() : nullptr;
    if (!preview || !m_context.writer) return;
    const ns::Value values = grade ? QXAutoGrade(*preview) : QXAutoWhiteBalance(*preview);
    if (!values.isDictionary() || values.count() == 0) return;
    m_context.writer->writeGraphicValues(graphicValues(values));
}

void QXOneShotActions::autoGrade() { automatic(true); }

void QXOneShotActions::autoWhiteBalance() { automatic(false); }

void QXOneShotActions::sampleColor(bool whiteBalance) {
    // Allows one sampler at a time. The flag is shared with the handler so that it can be cleared
    // even after this object is gone.
    if (*m_sampling) return;
    *m_sampling = true;
    // The handler may run after this object is gone (the inspector closed while the
    // sampler was open); it then only releases the sampler.
    std::shared_ptr<bool> sampling = m_sampling;
    std::weak_ptr<char> alive = m_lifetime;
    // The handler works on this copy and never touches `this`, which may no longer exist when it
    // runs.
    const Context context = m_context;
    const auto handler = [sampling, alive, context, whiteBalance](const ns::Color& picked) {
        *sampling = false;
        // The flag is cleared before this test, so a cancelled pick does not block the next
        // sampling.
        if (alive.expired() || !picked) return;
        // The components are read only after conversion to sRGB, so picks from other colour spaces
        // share one scale. A colour that cannot be converted is dropped.
        const ns::Color color = picked.colorUsingSRGB();
        if (!color) return;
        const double red = color.redComponent(), green = color.greenComponent(), blue = color.blueComponent();
        if (!std::isfinite(red) || !std::isfinite(green) || !std::isfinite(blue)) return;
        if (!whiteBalance) {
            if (context.writer)
                context.writer->writeGraphicValues({{"sample0", red}, {"sample1", green}, {"sample2", blue}});
            return;
        }
        // Embedded, the picked colour is solved into temperature and tint here, and nothing is
        // written when neutralizeColor finds no answer. Otherwise the raw components are posted
        // for an observer to handle.
        if (context.embedded) {
            float temperature = 0, tint = 0;
            const QXColorTableColor rgb{static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue)};
            if (context.writer && QXColorTables::neutralizeColor(rgb, &temperature, &tint))
                context.writer->writeGraphicValues({{"temperature", temperature}, {"tint", tint}});
            return;
        }
        ns::NotificationCenter::defaultCenter().post(
            QXWhiteBalanceColor, static_cast<const void*>(context.manager),
            ns::Value(ns::Dictionary{{"color", ns::Value(ns::Dictionary{
                                                   {"red", ns::Value(red)},
                                                   {"green", ns::Value(green)},
                                                   {"blue", ns::Value(blue)},
                                                   {"alpha", ns::Value(color.alphaComponent())},
                                               })}}));
    };
    ns::ColorSampler().showSamplerWithSelectionHandler(handler);
}

// Only chooses the destination; no LUT is written here. The notification carries the manager as
// its object and the chosen path as a file URL, and the observer does the export.
void QXOneShotActions::exportLUT() {
    ns::SavePanel panel;
    panel.setAllowedContentTypes({"cube"});
    panel.setNameFieldStringValue(QXExportLUTDefaultName);
    panel.setMessage(QXExportLUTMessage);
    if (panel.runModal() != ns::ModalResponseOK || panel.URL().empty()) return;
    ns::NotificationCenter::defaultCenter().post(
        QXExportLUT, static_cast<const void*>(m_context.manager),
        ns::Value(ns::Dictionary{{"url", ns::Value(QXFileURLForPath(panel.URL()))}}));
}

}  // namespace qx
