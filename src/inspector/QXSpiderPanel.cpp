// SPDX-License-Identifier: Apache-2.0
// The spider panel: the disc, its resolution pop-ups and link, the command buttons
// and the two layouts.
#include "inspector/QXSpiderPanel.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSEvent.h"
#include "appkit/NSFont.h"

namespace qx {

namespace {

// Hosts a spider disc with its resolution controls, command buttons and status line, and arranges
// them in a stacked or a side-by-side layout. Controls act on the disc; its mesh edits come back
// through the changed block, which hands the mesh and the link flag to the delegate. setMesh runs
// the other way: it loads the disc and matches the controls to it without writing to the delegate.
constexpr const char* kCommandTitles[5] = {"固定 / 取消固定", "重置蜘蛛盘", "选择整环", "选择色相列", "复位所选"};

std::shared_ptr<ns::TextField> label(std::string text, double size, int lines = 1) {
    auto field = QXLabel(std::move(text), size);
    field->setMaximumNumberOfLines(lines);
    return field;
}

}  // namespace

QXSpiderPanel::QXSpiderPanel(ns::Rect frame) : QXFlippedView(frame) {
    m_linked = true;
    m_disc = std::make_shared<QXSpiderDisc>();
    addSubview(m_disc);
    m_disc->setChanged([this](const QXGrade&, const ns::Bytes&) {
        if (m_delegate) m_delegate->writeSpiderMesh(m_disc->meshData(), m_linked);
    });
    m_disc->setGesture([this](bool begin) {
        if (m_delegate) m_delegate->graphicGesture(begin, kGestureTitle);
    });
    // The block uses m_status, which is created just below, so nothing before that point may make
    // the disc describe its selection.
    m_disc->setSelectionChanged([this](const std::string& text) { m_status->setStringValue(text); });

    m_status = label(std::string("拖动一点，同列自由点联动。") + ns::EventCommandKeyName + " 多选，Shift 固定，右键复位。",
                     10, 2);
    // The hint and the selection summary take two lines; a truncating label would keep one.
    m_status->setLineBreakMode(ns::LineBreakMode::WordWrapping);
    addSubview(m_status);
    for (int side = 0; side < 2; ++side) {
        auto popUp = std::make_shared<ns::PopUpButton>(ns::Rect{}, false);
        for (int count : {6, 8, 12, 16, 24}) {
            popUp->addItemWithTitle(std::to_string(count));
            // The tag holds the count itself, and resolutionChanged and setMesh go by tag. The
            // list has to match the counts that changeHueCount accepts, or a choice would be
            // ignored.
            popUp->lastItem()->setTag(count);
        }
        popUp->setFont(ns::Font::systemFontOfSize(11));
        popUp->setAction([this](ns::Control& sender) { resolutionChanged(static_cast<ns::PopUpButton&>(sender)); });
        popUp->setAccessibilityLabel(side == 0 ? "蜘蛛盘色相点数" : "蜘蛛盘饱和度点数");
        auto caption = label(side == 0 ? "色相" : "饱和度", 10);
        caption->setTag(side == 0 ? 101 : 102);
        addSubview(popUp);
        addSubview(caption);
        (side == 0 ? m_hues : m_saturation) = popUp;
        (side == 0 ? m_huesLabel : m_saturationLabel) = caption;
    }
    m_link = ns::Button::checkboxWithTitle(
        "联动", [this](ns::Control& sender) { linkChanged(static_cast<ns::Button&>(sender)); });
    m_link->setFont(ns::Font::systemFontOfSize(10));
    m_link->setAccessibilityLabel("联动蜘蛛盘点数");
    addSubview(m_link);
    for (int i = 0; i < 5; ++i) {
        auto button =
            QXButton(kCommandTitles[i], [this](ns::Control& sender) { command(static_cast<ns::Button&>(sender)); });
        // commandButton turns tag - 201 into an index and command switches on the same tags, so
        // the order of kCommandTitles must follow that switch.
        button->setTag(201 + i);
        button->setFont(ns::Font::systemFontOfSize(10));
        button->setAccessibilityLabel(kCommandTitles[i]);
        addSubview(button);
        m_buttons[i] = button;
    }
    setMesh({}, true);
    setNeedsLayout(true);
}

QXSpiderPanel::~QXSpiderPanel() {
    // The blocks capture a bare this and the disc is held by shared_ptr, so they are cleared in
    // case the disc outlives the panel; its own destructor may still call the gesture block.
    m_disc->setChanged(nullptr);
    m_disc->setGesture(nullptr);
    m_disc->setSelectionChanged(nullptr);
}

ns::Button* QXSpiderPanel::commandButton(std::int64_t tag) const {
    return tag >= 201 && tag <= 205 ? m_buttons[tag - 201].get() : nullptr;
}

void QXSpiderPanel::setMesh(const ns::Bytes& mesh, bool linked) {
    m_disc->setMeshData(qx::meshData(QXSpiderMesh(std::span<const std::uint8_t>(mesh.data(), mesh.size()))));
    m_linked = linked;
    // The counts are read back from the disc, so the pop-ups show the mesh it took: 5 rings show
    // as 6 saturation points.
    m_hues->selectItemWithTag(m_disc->hueCount());
    m_saturation->selectItemWithTag(m_disc->saturationCount());
    m_link->setState(linked ? ns::ControlStateValueOn : ns::ControlStateValueOff);
}

void QXSpiderPanel::resolutionChanged(ns::PopUpButton& sender) {
    std::int64_t hues = m_hues->selectedTag();
    std::int64_t points = m_saturation->selectedTag();
    // When linked, the pop-up just used decides both counts: choosing 12 in either asks for 12 by
    // 12.
    if (m_linked) hues = points = sender.selectedTag();
    m_disc->changeHueCount(hues, points);
}

void QXSpiderPanel::linkChanged(ns::Button& sender) {
    // Set first, because the changed block passes m_linked on with the mesh.
    m_linked = sender.state() == ns::ControlStateValueOn;
    if (m_linked && m_disc->hueCount() != m_disc->saturationCount()) {
        // Saturation follows hue: 16 by 6 becomes 16 by 16. That edit reports itself through the
        // changed block, so the direct write below is for a link change that leaves the mesh as it
        // is.
        m_disc->changeHueCount(m_disc->hueCount(), m_disc->hueCount());
    } else if (m_delegate) {
        m_delegate->writeSpiderMesh(m_disc->meshData(), m_linked);
    }
}

void QXSpiderPanel::command(ns::Button& sender) {
    switch (sender.tag()) {
        case 201: m_disc->toggleLock(); break;
        case 202: m_disc->resetMesh(); break;
        case 203: m_disc->selectRing(); break;
        case 204: m_disc->selectSpoke(); break;
        case 205: m_disc->resetSelected(); break;
        default: break;
    }
}

QXSpiderResolutionRow QXLayoutSpiderResolutionRow(double width, double linkWidth) {
    // The wide row needs 266 points, 205 before the box and 61 for it. At width 265 the sum is
    // still 266, so the narrow row is used.
    const double wideLink = std::max(width - 61, 205.0);
    if (wideLink + 61 <= width)
        return {{0, 307, 32, 20}, {33, 301, 60, 27}, {99, 307, 43, 20}, {142, 301, 60, 27}, {wideLink, 304, 61, 23}};
    // The pop-ups start at 33 and 82 + p and keep the row's gaps (6 after the first,
    // 3 before the box), so the box at x needs 85 + 2p <= x.
    const double box = std::clamp(linkWidth, 0.0, 61.0);
    const double x = width - box;
    // For width 240 and a 50-point box, x is 190 and p is 52.5, so the second pop-up ends at 82 +
    // 2 * 52.5 = 187. The clamp stops a very narrow panel from giving a negative width.
    const double p = std::clamp((x - 85) / 2, 0.0, 60.0);
    return {{0, 307, 32, 20}, {33, 301, p, 27}, {39 + p, 307, 43, 20}, {82 + p, 301, p, 27}, {x, 304, box, 23}};
}

void QXSpiderPanel::layout() {
    const double w = bounds().size.width;
    const double h = bounds().size.height;
    if (!m_horizontal) {
        m_status->setHidden(false);
        m_disc->setFrame({0, 0, w, 300});
        const QXSpiderResolutionRow row = QXLayoutSpiderResolutionRow(w, m_link->intrinsicContentSize().width);
        m_huesLabel->setFrame(row.huesLabel);
        m_hues->setFrame(row.hues);
        m_saturationLabel->setFrame(row.saturationLabel);
        m_saturation->setFrame(row.saturation);
        m_link->setFrame(row.link);
        m_status->setFrame({2, 334, w - 4, 36});
        const double b = (w - 5) / 2;
        m_buttons[0]->setFrame({0, 375, b, 27});
        m_buttons[1]->setFrame({b + 5, 375, b, 27});
        const double c = (w - 10) / 3;
        for (int i = 0; i < 3; ++i) m_buttons[2 + i]->setFrame({(c + 5) * i, 406, c, 27});
        return;
    }
    // In a 600 x 260 panel the disc would take 288 but is capped at 260; the controls then start
    // at 280 and are 310 wide.
    const double s = std::min(h, std::max(0.48 * w, 170.0));
    m_disc->setFrame({0, 0, s, s});
    const double x0 = s + 20;
    const double d = std::max(w - x0 - 10, 200.0);
    m_huesLabel->setFrame({x0, 7, 48, 18});
    m_hues->setFrame({x0 + 58, 2, d - 58, 26});
    m_saturationLabel->setFrame({x0, 37, 48, 18});
    m_saturation->setFrame({x0 + 58, 32, d - 58, 26});
    m_link->setFrame({x0, 64, d, 22});
    if (m_accessoryRow) m_accessoryRow->setFrame({x0, 89, d, 33});
    const double f = (d - 6) / 2;
    // Remainder picks the column and quotient the row: button 4 goes to column 0 at y = 186 and
    // ends at 212, above the status line at 218.
    for (int i = 0; i < 5; ++i) m_buttons[i]->setFrame({x0 + (i % 2) * (f + 6), 126 + (i / 2) * 30.0, f, 26});
    m_status->setFrame({x0, 218, d, std::max(h - 218, 18.0)});
    m_status->setHidden(h < 238);
}

}  // namespace qx
