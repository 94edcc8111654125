// SPDX-License-Identifier: Apache-2.0
// QXColorWorkspace: the scope pane (four plots of the renderer's final-output scopes,
// their caption and status, the host-scopes button) and the tracking panel that
// covers it while the host's analysis pass tracks a mask or stamp. The renderer
// measures only while the window is shown; notifications arrive on the main queue.
#include <optional>

#include "effect/QXHostEdit.h"
#include "effect/QXNotifications.h"
#include "foundation/NSLog.h"
#include "fxplug/FxHostServices.h"
#include "renderer/QXRendererViews.h"
#include "workspace/QXColorWorkspace.h"
#include "workspace/QXScopePlot.h"
#include "workspace/QXTrackingPreview.h"

// The plots and the tracking panel, and their observers; the pane, its caption, the
// host-scopes button and the status label are made by the construction around it.
// Every block reaches the workspace through the lifetime box, never directly.
void QXColorWorkspace::buildScopePane() {
    // The blocks below copy this shared box, so it outlives the workspace if they do. Once the
    // destructor has cleared the owner, a late notification or click finds null and does nothing.
    const auto box = m_lifetime;
    m_scopePlots.clear();
    // The order matters twice: layoutScopePane() gives plot i the frame at index i, and the first
    // entry, the waveform, becomes m_plot.
    for (const std::int64_t mode :
         {QXScopeModeWaveform, QXScopeModeParade, QXScopeModeHistogram, QXScopeModeVectorscope}) {
        auto plot = std::make_shared<QXScopePlot>(ns::Rect{}, mode);
        plot->setAccessibilityRole("AXImage");
        m_scopePane->addSubview(plot);
        m_scopePlots.push_back(std::move(plot));
    }
    m_plot = m_scopePlots.front();

    m_trackingPreview = QXTrackingPreview::create([box](ns::Control& sender) {
        if (QXColorWorkspace* self = box->owner()) self->trackingPreviewAction(sender);
    });
    // Added after the plots so that it lies above them, because layoutScopePane() gives it the
    // whole pane as its frame.
    m_scopePane->addSubview(m_trackingPreview);

    ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter();
    m_scopeObservers.clear();
    // The sender observed is rootHost(), not m_manager, which may be a tool manager wrapped around
    // the host. trackingPreviewAction() posts its request on the same object.
    m_scopeObservers.emplace_back(center,
                                  center.addObserver(QXToolTrackingStatus, rootHost(), [box](const ns::Notification& n) {
                                      if (QXColorWorkspace* self = box->owner()) self->trackingPreviewChanged(n);
                                  }));
    if (m_renderer) {
        m_scopeObservers.emplace_back(center,
                                      center.addObserver(QXScopeDidChange, m_renderer, [box](const ns::Notification& n) {
                                          if (QXColorWorkspace* self = box->owner()) self->scopeChanged(&n);
                                      }));
    }
}

void QXColorWorkspace::layoutScopePane() {
    if (!m_scopePane) return;
    const ns::Size size = m_scopePane->bounds().size;
    const QXWorkspaceScopeFrames frames = QXWorkspaceScopeLayout(size.width, size.height);
    if (m_description) m_description->setFrame(frames.description);
    if (m_hostScopes) m_hostScopes->setFrame(frames.hostScopes);
    // The label stays hidden, although scopeChanged() and reportError() go on writing their text
    // into it.
    if (m_status) m_status->setHidden(true);
    for (std::size_t i = 0; i < m_scopePlots.size() && i < 4; ++i) m_scopePlots[i]->setFrame(frames.plots[i]);
    if (m_trackingPreview) {
        // The frame starts at 0, 0 because it is in the pane's own coordinates. The panel's
        // contents are laid out at once, so they match the new size before the next drawing.
        m_trackingPreview->setFrame({0, 0, size.width, size.height});
        m_trackingPreview->layoutSubtreeIfNeeded();
    }
}

// Called by close(). Hiding the panel also brings the plots, the caption and the host button back,
// so the next opening starts with the scopes and not with an old tracking result.
void QXColorWorkspace::closeScopes() {
    if (m_renderer) m_renderer->setScopeEnabled(false);
    if (m_trackingPreview) {
        m_trackingPreview->reset();
        setTrackingPreviewVisible(false);
    }
}

// Passes the window's visibility on to the renderer, together with the time to measure at. With
// the window hidden the same path switches the scopes off, and no host timing is read.
void QXColorWorkspace::updateScopeSampling() {
    if (!m_renderer) return;
    const bool shown = m_visible;
    std::optional<ns::Time> start, duration, frameDuration;
    fx::CustomParameterActionAPI_v4* action = actionAPI();
    // The host is asked for its timing just on the change from off to on. In other calls the three
    // optionals stay empty and reach the time calculation as invalid times.
    if (shown && !m_renderer->scopeEnabled() && action) {
        // Declared before the timing calls and in the same block, so that it is held until the
        // last of them has returned.
        const qx::QXHostEdit hold(action, this);
        fx::APIManager* host = rootHost();
        if (auto* timing = host ? host->api<fx::TimingAPI_v4>() : nullptr) {
            start = timing->startTimeOfInputToFilter();
            duration = timing->durationTimeOfInputToFilter();
            frameDuration = timing->frameDuration();
        }
    }
    const ns::Time t = m_toolTime;
    const ns::Time display =
        QXWorkspaceScopeDisplayTime(t, start.value_or(ns::Time::invalid()), duration.value_or(ns::Time::invalid()),
                                    frameDuration.value_or(ns::Time::invalid()));
    // Logged just when the calculation moved the time. An unchanged tool time, compared with
    // identical(), leaves no entry.
    if (!ns::identical(display, t)) {
        ns::logEvent("quilo_scope_end_boundary requested=%.9f display=%.9f", t.seconds(), display.seconds());
    }
    m_renderer->setScopeEnabled(shown, display);
}

// A null notification marks the direct call from build(), which must fill in the texts before the
// window is visible. A real notification is dropped while the window is hidden.
void QXColorWorkspace::scopeChanged(const ns::Notification* notification) {
    if (notification && !m_visible) return;
    // Without a renderer the empty value takes the same path, so the plots and labels are still
    // set, from empty metadata.
    const ns::Value metadata = m_renderer ? m_renderer->scopeMetadata() : ns::Value();
    const std::string plotTip = QXScopePlotToolTip(metadata);
    for (const auto& plot : m_scopePlots) {
        plot->setMetadata(metadata);
        plot->setToolTip(plotTip);
    }
    if (m_description) {
        m_description->setStringValue(QXScopeDescriptionText(metadata));
        m_description->setToolTip(QXScopeDescriptionToolTip(metadata));
    }
    if (m_status) m_status->setStringValue(QXScopeStatusText(metadata));
}

// A missing action interface, a missing command interface and a refused command all leave done
// false, so the three cases share the one error report at the end.
void QXColorWorkspace::toggleHostScopes(ns::Control&) {
    fx::CustomParameterActionAPI_v4* action = actionAPI();
    qx::Error error;
    bool done = false;
    if (action) {
        // The hold ends with this block, before reportError() posts its notification to observers.
        const qx::QXHostEdit hold(action, this);
        if (auto* command = m_manager ? m_manager->api<fx::CommandAPI>() : nullptr) {
            done = command->performCommand(fx::kHostCommandToggleScopes, &error);
        }
    }
    if (!done) {
        // The host's own text wins. The built-in sentence is used when the error is empty, as it
        // is when the command could not be sent at all.
        reportError(error.localizedDescription.empty() ? std::string("当前宿主无法切换 FCP 示波器")
                                                       : error.localizedDescription);
    }
}

// Swaps the two faces of the pane: the panel is shown exactly when the caption, the host button
// and the plots are hidden. m_status is left out because the layout keeps it hidden.
void QXColorWorkspace::setTrackingPreviewVisible(bool visible) {
    if (m_trackingPreview) m_trackingPreview->setHidden(!visible);
    if (m_description) m_description->setHidden(visible);
    if (m_hostScopes) m_hostScopes->setHidden(visible);
    for (const auto& plot : m_scopePlots) plot->setHidden(visible);
}

// An update needs the "tracking" key to count. A true value opens the panel; a false one does not,
// but it still reaches a panel that is already open, so the end of a run is shown there.
void QXColorWorkspace::trackingPreviewChanged(const ns::Notification& notification) {
    const ns::Value& update = notification.userInfo;
    if (!update.contains("tracking") || !visible() || !m_trackingPreview) return;
    // Opening comes before the test below, so the update that opens the panel is also the first
    // one applied to it.
    if (update["tracking"].boolValue() && m_trackingPreview->isHidden()) setTrackingPreviewVisible(true);
    if (!m_trackingPreview->isHidden()) m_trackingPreview->applyUpdate(update);
}

// One control has two meanings. During a run it posts a tracking request and leaves the panel
// open, so later updates can still arrive; after the run it clears and hides the panel.
void QXColorWorkspace::trackingPreviewAction(ns::Control&) {
    if (!m_trackingPreview) return;
    if (m_trackingPreview->running()) {
        ns::NotificationCenter::defaultCenter().post(QXToolTrack, rootHost(),
                                                     ns::Value(ns::Dictionary{{"direction", 9}}));
        return;
    }
    m_trackingPreview->reset();
    setTrackingPreviewVisible(false);
}

// Closes a finished result that belongs to another mask. If the panel holds mask "a", selecting
// "a" again keeps it and selecting "b" closes it. A running pass keeps its panel whatever is
// selected.
void QXColorWorkspace::trackingSelectionChanged(const std::string& mask) {
    if (!m_trackingPreview || m_trackingPreview->isHidden() || m_trackingPreview->running()) return;
    if (m_trackingPreview->maskID() == mask) return;
    m_trackingPreview->reset();
    setTrackingPreviewVisible(false);
}
