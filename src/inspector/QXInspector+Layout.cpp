// SPDX-License-Identifier: Apache-2.0
// The inspector's layout pass: header, scroll view, cards with their rows and row
// controls, the tool-layer stack, the unified re-stack and the viewport, all placed
// by hand with the arithmetic of QXInspectorLayout. Frames are recomputed in full on
// every pass.
#include <algorithm>
#include <cmath>
#include <map>

#include "appkit/NSFont.h"
#include "appkit/NSStringDrawing.h"
#include "inspector/QXInspector.h"
#include "inspector/QXInspectorLayout.h"
#include "inspector/QXColorWheel.h"
#include "inspector/QXPrimaryBalanceWheel.h"
#include "inspector/QXSpiderPanel.h"

namespace qx {

namespace {

// Null entries are skipped, so a caller can list controls that may not have been created.
void hideAll(std::initializer_list<ns::View*> views) {
    for (ns::View* v : views)
        if (v) v->setHidden(true);
}

// Measures the title in the 12-point bold system font. layoutCard passes the width to
// QXLayoutCardChrome, so a changed title can move the card's chrome on the next pass.
double titleWidth(const std::string& title) {
    ns::TextAttributes attributes;
    attributes.font = ns::Font::boldSystemFontOfSize(12);
    return ns::AttributedString(title, attributes).size().width;
}

// The subviews of a shown row that are laid out by its kind.
void layoutRowContents(ns::View& row) {
    const std::string& id = row.identifier();
    const double width = row.frame().size.width;
    // A row is recognised by its identifier alone. Any other identifier leaves the subviews
    // untouched here; the controls of parameter and asset rows are placed later by
    // layoutRowControls.
    if (id == "primaryBalance") {
        for (const auto& sub : row.subviews()) sub->setFrame(row.bounds());
    } else if (id.starts_with("heading:")) {
        for (const auto& sub : row.subviews()) sub->setFrame({3, 7, width - 6, 18});
    } else if (id == "autoControls" || id == "sampleControls") {
        const auto frames = QXLayoutButtonStrip(width, row.subviews().size());
        // The loop is bounded by the frame count, so the strip must not return more frames than
        // the number of subviews passed to it.
        for (std::size_t k = 0; k < frames.size(); ++k) row.subviews()[k]->setFrame(frames[k]);
    } else if (id == "hslTabs") {
        const auto frames = QXLayoutSwatches(width);
        // Bounded by both lists: a tab beyond the last swatch frame keeps the frame it had.
        for (std::size_t k = 0; k < row.subviews().size() && k < frames.size(); ++k)
            row.subviews()[k]->setFrame(frames[k]);
    }
}

}  // namespace

// Marks the view first, because layoutSubtreeIfNeeded passes over a view that is not flagged.
// Callers can then read an up-to-date stackHeight() straight away.
void QXInspector::layoutNow() {
    setNeedsLayout(true);
    layoutSubtreeIfNeeded();
}

// Stacks the tool-layer editors rooted at one anchor, in m_stackOrder, and returns the y below the
// last. From y = 100, editors of height 150 and 40 land at 100 and 250, the second raised to the
// 60 minimum, and 310 is returned. Embedded inspectors, workspace editors and the default-height
// measurement get y back unchanged.
double QXInspector::layoutRepeatedToolsAfter(const std::string& anchor, double y, double width) {
    if (m_embedded || m_workspaceEditor || m_measuringDefaultHeight) return y;
    for (const std::string& id : m_stackOrder) {
        const auto root = m_stackRoots.find(id);
        const auto view = m_stackViews.find(id);
        // An id can be in the order without having an editor, since synchronizeTools skips a layer
        // whose stored value is not a dictionary.
        if (root == m_stackRoots.end() || root->second != anchor || view == m_stackViews.end()) continue;
        QXInspector& editor = *view->second;
        // The height depends on the width, so the editor first gets its new width with the old
        // height, lays itself out, and only then gets a frame with the recomputed height.
        editor.setFrame({0, y, width, std::max(editor.stackHeight(), 60.0)});
        editor.layoutNow();
        const double height = std::max(editor.stackHeight(), 60.0);
        editor.setFrame({0, y, width, height});
        y += height;
    }
    return y;
}

// The local y is the running bottom edge: the panel, the cards and the tools after them each push
// it down, and its final value becomes m_stackHeight, which sizes the document and the viewport.
void QXInspector::layout() {
    ns::View::layout();
    const QXInspectorMetrics metrics = QXInspectorMetricsForBounds(bounds().size);
    const double W = metrics.width;
    const bool standalone = !m_embedded && !m_workspaceEditor;

    // 1. Header.
    const QXInspectorHeaderLayout header = QXLayoutInspectorHeader(metrics);
    m_brand->setFrame(header.brand);
    m_subtitle->setFrame(header.subtitle);
    m_subtitle->setHidden(!standalone || header.subtitleHidden);
    for (std::size_t i = 0; i < m_themeButtons.size() && i < 2; ++i) m_themeButtons[i]->setFrame(header.themeButtons[i]);
    m_resetAll->setFrame(header.resetAll);
    m_websiteLink->setFrame(header.websiteLink);
    QXThemeButton* actions[] = {m_save.get(), m_load.get(), m_export.get(), m_colorSettings.get()};
    for (int i = 0; i < 4; ++i) actions[i]->setFrame(header.actions[i]);
    m_workspaceButton->setFrame(header.workspaceButton);
    m_addModule->setFrame(header.addModule);
    m_mosaicButton->setFrame(header.mosaicButton);
    if (m_scroll) m_scroll->setFrame(standalone ? header.scrollView : ns::Rect{0, 0, W, metrics.height});

    // Read only after the scroll view has its new frame, because the content size follows from
    // that frame; the card widths derive from it.
    const double contentWidth = m_scroll ? m_scroll->contentSize().width : W;
    const QXCardMetrics cardMetrics = QXCardMetricsForContentWidth(contentWidth);

    // 2. The colour-management panel, when shown, above the cards.
    double y = 8;
    if (m_managedPanel && !m_managedPanel->isHidden()) {
        const double height = m_managedPanel->contentHeight();
        m_managedPanel->setFrame({28, 8, cardMetrics.cardWidth - 24, height});
        // That is the 8 above the panel, its height and a gap of 12: a panel 100 high ends at 108
        // and the first card starts at 120.
        y = height + 20;
    }

    // 3. Cards.
    for (QXInspectorCard& card : m_cards) layoutCard(card, y, cardMetrics, m_measuringDefaultHeight);

    // 5. Row controls, hidden rows too.
    layoutRowControls();

    // 7. End of the stack.
    y = layoutRepeatedToolsAfter("tail", y, W);
    // In the unified state the vertical order comes from m_renderOrder rather than from the cards.
    // Sizes are already settled by the steps above, so only origin.y changes, and y is counted
    // afresh so that the stack height matches this order.
    if (standalone && m_unified) {
        std::map<std::string, ns::View*> views;
        for (QXInspectorCard& card : m_cards) {
            if (card.view->isHidden()) continue;
            // These keys must be spelled as in m_renderOrder: the output card is plain "output",
            // other cards carry a "base:" prefix, and tool layers use their bare id.
            views[card.section.key == "output" ? std::string("output") : "base:" + card.section.key] = card.view.get();
        }
        // Measuring leaves the tool layers out, as layoutRepeatedToolsAfter does, so the measured
        // height covers the cards alone.
        if (!m_measuringDefaultHeight)
            for (auto& [id, editor] : m_stackViews) views[id] = editor.get();
        y = 8;
        for (const std::string& id : m_renderOrder) {
            const auto it = views.find(id);
            if (it == views.end() || it->second->isHidden()) continue;
            ns::Rect f = it->second->frame();
            f.origin.y = y;
            it->second->setFrame(f);
            // Only cards need the 12 gap, because an editor's height is its own stack height,
            // which already includes the gap layoutCard adds. A card of 100 followed by an editor
            // of 140 moves y from 8 to 120 to 260.
            const bool isCard = id.starts_with("base:") || id == "output";
            y += f.size.height + (isCard ? 12 : 0);
        }
    }
    m_stackHeight = y;
    // The output card reuses its repeat and remove buttons as move-up and move-down. Both call
    // moveOutput and differ by tag, -1 for up and 1 for down.
    if (QXInspectorCard* output = cardForKey("output")) {
        output->maskButton->setHidden(true);
        output->maskBadge->setHidden(true);
        auto repurpose = [this](QXThemeButton& button, const char* title, std::int64_t tag, const char* help) {
            button.setImage(nullptr);
            button.setTitle(title);
            button.setTag(tag);
            button.setToolTip(help);
            button.setAccessibilityLabel(help);
            button.setAction([this](ns::Control& sender) { moveOutput(sender); });
        };
        repurpose(*output->repeatButton, "↑", -1, "输出转换上移一层");
        repurpose(*output->removeButton, "↓", 1, "输出转换下移一层");
    }

    // 8. Document and viewport.
    double documentWidth = contentWidth;
    // arrangeHorizontally can make a card wider than the visible area, so the document widens with
    // it and scrolls sideways, while its height stays that of the scroll view's content.
    if (m_workspaceEditor)
        for (const QXInspectorCard& card : m_cards) documentWidth = std::max(documentWidth, card.view->frame().size.width);
    const double documentHeight = m_workspaceEditor && m_scroll ? m_scroll->contentSize().height : m_stackHeight;
    m_document->setFrame({0, 0, documentWidth, documentHeight});
    if (standalone) applyViewport(m_stackHeight);
    curveOutputChanged();
}

// Places one card at y and advances y past it and past the tools anchored to it. A removed card is
// hidden and takes no height of its own.
void QXInspector::layoutCard(QXInspectorCard& card, double& y, const QXCardMetrics& metrics, bool measuring) {
    const double U = metrics.cardWidth;
    const std::string& key = card.section.key;
    // Measuring uses the default folds, so the result does not depend on which cards are currently
    // open.
    const bool collapsed = measuring ? !initiallyExpandedSection(key) : card.collapsed;
    card.view->setHidden(card.removed);
    if (!card.removed) {
        // Rows shown now and their heights.
        std::vector<double> heights;
        double Q = 0;
        for (const auto& row : card.body) {
            const bool shown = !collapsed && showRow(*row, key);
            // A height of -1 marks a hidden row. The entry is kept so that heights, frames and
            // card.body share the same index.
            const double h = shown ? heightForRow(*row) : -1;
            heights.push_back(h);
            if (shown) Q += h;
        }
        // A workspace editor shows no header, so its rows start without the header area.
        const double D = m_workspaceEditor ? 0 : metrics.headerArea;
        const QXCardChromeLayout chrome =
            QXLayoutCardChrome(metrics, titleWidth(card.header->title()), card.add != nullptr);
        card.enabled->setFrame(chrome.enabled);
        card.header->setFrame(chrome.header);
        if (m_workspaceEditor)
            hideAll({card.header.get(), card.enabled.get(), card.reset.get(), card.repeatButton.get(),
                     card.removeButton.get(), card.maskButton.get(), card.maskBadge.get()});
        card.view->setFrame({16, y, U, QXCardHeight(Q, D)});
        card.reset->setFrame(chrome.reset);
        card.repeatButton->setFrame(chrome.repeatButton);
        card.removeButton->setFrame(chrome.removeButton);
        card.maskButton->setFrame(chrome.maskButton);
        card.maskBadge->setFrame(chrome.maskBadge);
        if (card.add) {
            card.add->setFrame(chrome.add);
            // Five look slots is the limit; refreshLookCard raises m_visibleLooks up to the same
            // number.
            card.add->setEnabled(m_visibleLooks < 5);
            // It lives in the tool buttons' row, which a workspace editor hides.
            card.add->setHidden(collapsed || m_workspaceEditor);
        }
        const std::vector<ns::Rect> frames = QXLayoutCardRows(U, D, heights);
        for (std::size_t i = 0; i < card.body.size(); ++i) {
            ns::View& row = *card.body[i];
            row.setHidden(heights[i] < 0);
            if (heights[i] < 0) continue;
            row.setFrame(frames[i]);
            layoutRowContents(row);
        }
        if (m_workspaceEditor) {
            // Replaces the card and row frames set above. It must come after the loop, because it
            // picks rows by the hidden flags set there.
            arrangeHorizontally(card);
            y = m_scroll ? m_scroll->contentSize().height : y;
        } else {
            y += card.view->frame().size.height + 12;
        }
    }
    // Runs for removed cards too, so tool layers rooted at such a card keep their place in the
    // stack. The width never drops below 280.
    y = layoutRepeatedToolsAfter("base:" + key, y, bounds().size.width < 280 ? 280 : bounds().size.width);
}

// Lays a workspace editor's card out from left to right: the visible rows are sorted into tabs,
// graphics and plain rows, then one of three arrangements is chosen. E tracks the right edge of
// the content and sets the card's final width.
void QXInspector::arrangeHorizontally(QXInspectorCard& card) {
    const ns::Size content = m_scroll ? m_scroll->contentSize() : bounds().size;
    // The card sits at y = 6, so taking off 12 leaves equal margins above and below. Content 300
    // high gives 288.
    const double Hc = std::max(content.height - 12, 160.0);
    const double Wc = std::max(content.width - 24, 280.0);
    ns::View* tabs = nullptr;
    std::vector<ns::View*> graphics, rows;
    for (const auto& view : card.body) {
        if (view->isHidden()) continue;
        const std::string& id = view->identifier();
        if (id == "hslTabs" && !tabs) tabs = view.get();
        else if ((id.size() >= 5 && id.compare(id.size() - 5, 5, "Graph") == 0) || id == "gradingWheels" ||
                 id == "primaryBalance")
            graphics.push_back(view.get());
        else rows.push_back(view.get());
    }
    double E = 12;
    if (card.section.key == "spider" && m_spiderPanel) {
        const double width = std::max(Wc, 490.0);
        m_spiderPanel->setFrame({12, 0, width, Hc});
        for (ns::View* row : rows)
            if (row->identifier() == "spiderMix") m_spiderPanel->setAccessoryRow(row);
        m_spiderPanel->layout();
        E = width + 12;
    } else if (m_recentHost && m_recentHost->superview() == card.view.get()) {
        const QXLookRecentLayout layout = QXLayoutLookWithRecentStrip(Hc, Wc, rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) rows[k]->setFrame(layout.rows[k]);
        m_recentHost->setFrame(layout.recent);
        E = layout.right;
    } else {
        double g = 0;
        if (tabs) {
            tabs->setFrame({12, 4, Wc, 30});
            // Each tab gets a ninth of the width less a gap of 5: with Wc = 450 they are 45 wide
            // and start every 50.
            for (std::size_t k = 0; k < tabs->subviews().size(); ++k)
                tabs->subviews()[k]->setFrame({static_cast<double>(k) * Wc / 9, 1, Wc / 9 - 5, 27});
            // The tabs end at 34, and 12 more separates them from what follows.
            g = 46;
        }
        double x = 12;
        double lastRight = 12;
        for (ns::View* graphic : graphics) {
            const std::string& id = graphic->identifier();
            // A graphic is square up to 260 by default. The wheels leave 300 for plain rows but
            // keep at least 640: with rows present, Wc = 1000 gives 700 and Wc = 900 gives 640.
            double width = std::min(Hc, 260.0);
            if (id == "curveGraph") width = std::max(Wc, 520.0);
            else if (id == "gradingWheels") width = std::max(rows.empty() ? Wc : Wc - 300, 640.0);
            graphic->setFrame({x, g, width, Hc - g});
            if (auto* wheels = dynamic_cast<QXWheelPanel*>(graphic)) wheels->setHorizontalLayout(true);
            if (id == "primaryBalance")
                for (const auto& sub : graphic->subviews()) sub->setFrame(graphic->bounds());
            // Kept apart from x, which already includes the gap of 16 to a next graphic that may
            // not exist.
            lastRight = x + width;
            x += width + 16;
        }
        if (!rows.empty()) {
            const double n = static_cast<double>(rows.size());
            // Rows fill columns downwards, K to a column at a pitch of 34. With Hc = 288, Wc =
            // 776, ten rows and no tabs or graphics, K is 8, L is 2 and O is 380, so the last row,
            // k = 9, lands at x = 408, y = 34.
            const double K = std::max(std::floor(std::max(Hc - g, 100.0) / 34), 1.0);
            const double L = std::max(std::ceil(n / K), 1.0);
            const double span = tabs ? Wc : std::max(Wc - (x - 12), 280.0);
            const double O = std::max((span - 16 * (L - 1)) / L, 280.0);
            for (std::size_t k = 0; k < rows.size(); ++k) {
                const double column = std::floor(static_cast<double>(k) / K);
                const double line = static_cast<double>(k) - column * K;
                ns::View& row = *rows[k];
                row.setFrame({x + column * (O + 16), g + line * 34, O, 33});
                const std::string& id = row.identifier();
                // Row contents were placed for the card's width in layoutCard, so they are placed
                // again for the column width O.
                if (id.starts_with("heading:")) {
                    for (const auto& sub : row.subviews()) sub->setFrame({2, 5, O - 4, 18});
                } else if (id.size() >= 8 && id.compare(id.size() - 8, 8, "Controls") == 0) {
                    const auto frames = QXLayoutButtonStrip(O, row.subviews().size());
                    for (std::size_t j = 0; j < frames.size(); ++j) row.subviews()[j]->setFrame(frames[j]);
                }
            }
            E = x + L * O + 16 * (L - 1);
        } else if (tabs) {
            E = 12 + Wc;
        } else {
            E = graphics.empty() ? 12 : lastRight;
        }
    }
    // The card fills at least the visible width, and grows past it when the minimum widths above
    // need more room.
    card.view->setFrame({0, 6, std::max(content.width, E + 12), Hc});
}

// Reads each row's current width, so it must run after every card has been laid out. The label and
// reset button are required; the other controls depend on the parameter and may be null.
void QXInspector::layoutRowControls() {
    for (auto& [pid, control] : m_controls) {
        const QXRowControlsLayout r = QXLayoutRowControls(control.row->frame().size.width, control.itemEnabled != nullptr);
        if (control.itemEnabled) control.itemEnabled->setFrame(r.itemEnabled);
        control.label->setFrame(r.label);
        control.reset->setFrame(r.reset);
        if (control.toggle) control.toggle->setFrame(r.toggle);
        if (control.popup) control.popup->setFrame(r.popup);
        if (control.slider) control.slider->setFrame(r.slider);
        if (control.field) control.field->setFrame(r.field);
    }
    for (auto& [key, asset] : m_assetButtons) {
        const QXAssetRowLayout r = QXLayoutAssetRow(asset.row->frame().size.width, asset.eye != nullptr);
        if (asset.eye) asset.eye->setFrame(r.eye);
        asset.browse->setFrame(r.browse);
        asset.browse->setHidden(false);
        asset.label->setFrame(r.label);
        asset.choose->setFrame(r.choose);
        asset.folder->setFrame(r.folder);
        asset.remove->setFrame(r.remove);
    }
}

// Needs m_scroll to exist; layout() calls it only for the standalone inspector, once the stack
// height is final.
void QXInspector::applyViewport(double stackHeight) {
    const QXInspectorMetrics metrics = QXInspectorMetricsForBounds(bounds().size);
    ns::ClipView* clip = m_scroll->contentView();
    // The current scroll offset goes in and the offset to use comes back as clipY, so the position
    // is settled again whenever the stack height or the bounds change.
    const QXViewportLayout v =
        QXLayoutInspectorViewport(metrics, stackHeight, m_maximumViewportHeight, clip->bounds().origin.y);
    m_scroll->setFrame(v.scrollView);
    m_scroll->setHasVerticalScroller(v.showsVerticalScroller);
    clip->setBoundsOrigin({clip->bounds().origin.x, v.clipY});
    // The clip origin was moved directly, so the scroll view has to be told before its scrollers
    // match.
    m_scroll->reflectScrolledClipView(*clip);
    // Makes the surrounding layout ask for the intrinsic size again, now that the stack height may
    // have changed.
    invalidateIntrinsicContentSize();
}

}  // namespace qx
