// SPDX-License-Identifier: Apache-2.0
// Our symbol images: a vector icon for each symbol name the views ask for, drawn as a
// template (black ink) in a 16 × 16 point box with y growing downward. Strokes are
// 1.5 points wide (round caps and joins), so that every icon leaves solid ink even
// when a control shows it a little smaller.
#include "appkit/NSBezierPath.h"
#include "appkit/NSImage.h"

#include <cmath>
#include <functional>
#include <map>

namespace ns {

namespace {

// Turns a symbol name into an image: the name is looked up in a static table of drawing routines,
// and the matching routine runs later inside the image's drawing callback. The routines are built
// from small helpers that stroke or fill one path each, using whatever colour the callback has
// set. Positions are literal numbers in a 16-unit box, so changing kSide alone would resize the
// image's box without rescaling the icons. The same table supplies the list of available names, so
// the list and the lookup cannot disagree.
constexpr double kSide = 16;
constexpr double kStroke = 1.5;

// Takes the path by value, so the caller's copy keeps its own line settings.
BezierPath styled(BezierPath p) {
    p.setLineWidth(kStroke);
    p.setLineCapStyle(LineCapStyle::Round);
    p.setLineJoinStyle(LineJoinStyle::Round);
    return p;
}

// Overwrites the path's width, caps and joins on its way to the stroke, so a path that needs a
// different style has to call stroke() itself, as dashedCircle does.
void strokePath(BezierPath p) { styled(std::move(p)).stroke(); }
void fillPath(const BezierPath& p) { p.fill(); }

void line(double x0, double y0, double x1, double y1) {
    BezierPath p;
    p.moveToPoint({x0, y0});
    p.lineToPoint({x1, y1});
    strokePath(std::move(p));
}

// When `closed`, the last point is connected back to the first and that corner gets a join;
// otherwise both ends get round caps.
void polyline(std::initializer_list<Point> points, bool closed = false) {
    BezierPath p;
    p.appendBezierPathWithPoints(points.begin(), points.size());
    if (closed) p.closePath();
    strokePath(std::move(p));
}

BezierPath circlePath(double cx, double cy, double r) { return BezierPath::bezierPathWithOvalInRect({cx - r, cy - r, 2 * r, 2 * r}); }
void circle(double cx, double cy, double r) { strokePath(circlePath(cx, cy, r)); }
void disc(double cx, double cy, double r) { fillPath(circlePath(cx, cy, r)); }
void box(double x, double y, double w, double h, double radius = 1.5) {
    strokePath(BezierPath::bezierPathWithRoundedRect({x, y, w, h}, radius, radius));
}
void filledBox(double x, double y, double w, double h, double radius = 1) {
    fillPath(BezierPath::bezierPathWithRoundedRect({x, y, w, h}, radius, radius));
}

// Half of a disc: the left half when `left`, drawn as a filled half inside a ring.
void halfFilledCircle(bool left) {
    circle(8, 8, 6.5);
    BezierPath half;
    // The left half runs from 90° to 270° through 180°, the right half from -90° to 90° through
    // 0°. Each is symmetric about the horizontal axis, so the downward y does not matter. Closing
    // the path adds the vertical diameter.
    half.appendBezierPathWithArcWithCenter({8, 8}, 6.5, left ? 90 : -90, left ? 270 : 90);
    half.closePath();
    fillPath(half);
}

// The direction may have any length except zero, because it is divided by that length.
void arrowHead(double x, double y, double dx, double dy) {
    // An open head at (x, y) pointing along (dx, dy).
    const double len = std::hypot(dx, dy);
    const double ux = dx / len, uy = dy / len;
    const double s = 3.2;
    // Each barb ends 3.2 units behind the tip and 0.7 × 3.2 = 2.24 units to one side. For
    // direction (1, 0) the ends are (x - 3.2, y - 2.24) and (x - 3.2, y + 2.24).
    polyline({{x - s * ux + s * 0.7 * uy, y - s * uy - s * 0.7 * ux}, {x, y}, {x - s * ux - s * 0.7 * uy, y - s * uy + s * 0.7 * ux}});
}

void slider(bool horizontal) {
    const double knobs[3] = {5, 10.5, 7};
    for (int i = 0; i < 3; ++i) {
        // The three lanes lie at 3.5, 8 and 12.5, centred on the box.
        const double lane = 3.5 + 4.5 * i;
        if (horizontal) {
            line(1.5, lane, 14.5, lane);
            disc(knobs[i], lane, 2.1);
        } else {
            line(lane, 1.5, lane, 14.5);
            // Subtracting from 16 measures the knob from the bottom, since y grows downward: knobs
            // 5, 10.5 and 7 land at y = 11, 5.5 and 9.
            disc(lane, 16 - knobs[i], 2.1);
        }
    }
}

void gridOf(int n, bool filled) {
    const double gap = n == 2 ? 2 : 1.4;
    // Cells and gaps together fill 13 units, from 1.5 to 14.5. For n = 2 the cell is (13 - 2) / 2
    // = 5.5; for n = 3 it is (13 - 2.8) / 3 = 3.4, with cells starting at 1.5, 6.3 and 11.1.
    const double cell = (13 - gap * (n - 1)) / n;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const double x = 1.5 + c * (cell + gap), y = 1.5 + r * (cell + gap);
            if (filled) filledBox(x, y, cell, cell, 0.8);
            else box(x, y, cell, cell, 1);
        }
}

void eye(bool slashed) {
    BezierPath lid;
    lid.moveToPoint({1, 8});
    // A cubic does not reach its control points: with controls at y = 2.5 the upper lid peaks at y
    // = 3.875, and the lower one mirrors it at 12.125.
    lid.curveToPoint({15, 8}, {4, 2.5}, {12, 2.5});
    lid.curveToPoint({1, 8}, {12, 13.5}, {4, 13.5});
    lid.closePath();
    strokePath(lid);
    disc(8, 8, 2.4);
    if (slashed) line(2.5, 14, 13.5, 2);
}

void dashedCircle(bool insetFilled) {
    BezierPath ring = styled(circlePath(8, 8, 6.5));
    const double circumference = 2 * M_PI * 6.5;
    // One dash and one gap add up to 2/16 of the circumference, so exactly eight pairs fit and no
    // cut-off dash shows at the seam. The circumference is about 40.8, giving dashes of about 2.8
    // and gaps of about 2.3.
    const double dash[2] = {circumference / 16 * 1.1, circumference / 16 * 0.9};
    ring.setLineDash(dash, 2, 0);
    // Must come after styled(), which sets round caps. Those would lengthen each dash by 0.75 at
    // both ends and narrow the gaps from about 2.3 to 0.8.
    ring.setLineCapStyle(LineCapStyle::Butt);
    ring.stroke();
    if (insetFilled) disc(8, 8, 4);
}

using Drawer = std::function<void()>;

// Built on the first call and kept for the rest of the program, so references to its entries stay
// valid. The transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, Drawer, std::less<>>& symbolTable() {
    static const std::map<std::string, Drawer, std::less<>> table = {
        {"eye", [] { eye(false); }},
        {"eye.slash", [] { eye(true); }},
        {"xmark", [] { line(3, 3, 13, 13), line(13, 3, 3, 13); }},
        {"square", [] { box(2, 2, 12, 12); }},
        // A folder: the tab at the top left, the back, and the front's upper edge.
        {"folder",
         [] {
             polyline({{1.5, 13}, {1.5, 3.5}, {6, 3.5}, {7.5, 5}, {14.5, 5}, {14.5, 13}}, true);
             line(1.5, 7.5, 14.5, 7.5);
         }},
        {"rectangle", [] { box(1, 3.5, 14, 9); }},
        {"circle", [] { circle(8, 8, 6.5); }},
        {"circle.lefthalf.filled", [] { halfFilledCircle(true); }},
        {"circle.righthalf.filled", [] { halfFilledCircle(false); }},
        {"circle.dashed", [] { dashedCircle(false); }},
        {"circle.dashed.inset.filled", [] { dashedCircle(true); }},
        {"plus.square.on.square",
         [] {
             // The rear square is left open where the front box covers it; both ends stop on the
             // front box's edges, at x = 4.5 and y = 4.5.
             polyline({{4.5, 11.5}, {1.5, 11.5}, {1.5, 1.5}, {11.5, 1.5}, {11.5, 4.5}});
             box(4.5, 4.5, 10, 10);
             line(9.5, 7, 9.5, 12), line(7, 9.5, 12, 9.5);
         }},
        {"minus.square", [] { box(2, 2, 12, 12), line(5, 8, 11, 8); }},
        {"dial.low",
         [] {
             circle(8, 8, 6.5);
             line(8, 8, 5, 11);
             for (int i = 0; i < 5; ++i) {
                 const double a = (135 + i * 67.5) * M_PI / 180;
                 disc(8 + 4.4 * std::cos(a), 8 - 4.4 * std::sin(a), 0.8);
             }
         }},
        {"sun.max",
         [] {
             circle(8, 8, 3);
             for (int i = 0; i < 8; ++i) {
                 const double a = i * M_PI / 4;
                 // Rays span radii 5 to 7. With half a stroke of 0.75 on each side, the circle's
                 // ink ends at 3.75 and a ray's begins at 4.25, which leaves a half-unit gap.
                 line(8 + 5 * std::cos(a), 8 + 5 * std::sin(a), 8 + 7 * std::cos(a), 8 + 7 * std::sin(a));
             }
         }},
        {"point.topleft.down.to.point.bottomright.curvepath",
         [] {
             BezierPath p;
             p.moveToPoint({3, 3});
             p.curveToPoint({13, 13}, {3, 12}, {13, 4});
             strokePath(p);
             disc(3, 3, 2.2), disc(13, 13, 2.2);
         }},
        {"film",
         [] {
             box(2, 1, 12, 14, 1);
             line(5, 1.5, 5, 14.5), line(11, 1.5, 11, 14.5);
             for (double y : {4.0, 8.0, 12.0}) line(2.5, y, 4.5, y), line(11.5, y, 13.5, y);
         }},
        {"paintpalette",
         [] {
             BezierPath p;
             p.moveToPoint({8, 1.5});
             p.curveToPoint({14.5, 7.5}, {12, 1.5}, {14.5, 4});
             // This curve and the next pull the outline in to (10, 10), which makes the notch at
             // the lower right.
             p.curveToPoint({10, 10}, {14.5, 10}, {11, 9});
             p.curveToPoint({8, 14.5}, {8.5, 11.5}, {10.5, 14.5});
             p.curveToPoint({1.5, 8}, {4, 14.5}, {1.5, 11.5});
             p.curveToPoint({8, 1.5}, {1.5, 4}, {4, 1.5});
             p.closePath();
             strokePath(p);
             disc(5, 6, 1.2), disc(8.5, 4.5, 1.2), disc(5, 10, 1.2);
         }},
        {"camera.aperture",
         [] {
             circle(8, 8, 6.5);
             for (int i = 0; i < 6; ++i) {
                 const double a = i * M_PI / 3, b = a + M_PI / 3;
                 // Each blade runs from the rim at angle a to radius 2.8 at an angle 60° further
                 // on, so it passes beside the centre. The first goes from (14.5, 8) to about
                 // (9.4, 10.4).
                 line(8 + 6.5 * std::cos(a), 8 + 6.5 * std::sin(a), 8 + 2.8 * std::cos(b), 8 + 2.8 * std::sin(b));
             }
         }},
        {"chart.bar", [] { filledBox(1.5, 9, 3.5, 5.5), filledBox(6.25, 5, 3.5, 9.5), filledBox(11, 2, 3.5, 12.5); }},
        {"square.stack.3d.up",
         [] {
             polyline({{8, 1.5}, {14.5, 5}, {8, 8.5}, {1.5, 5}}, true);
             // The lower layers show only their front edges, each 3 units below the one above.
             polyline({{1.5, 8}, {8, 11.5}, {14.5, 8}});
             polyline({{1.5, 11}, {8, 14.5}, {14.5, 11}});
         }},
        {"slider.horizontal.3", [] { slider(true); }},
        {"slider.vertical.3", [] { slider(false); }},
        {"circle.grid.2x2",
         [] {
             for (double y : {4.5, 11.5})
                 for (double x : {4.5, 11.5}) circle(x, y, 2.6);
         }},
        {"square.grid.2x2", [] { gridOf(2, false); }},
        {"square.grid.3x3.fill", [] { gridOf(3, true); }},
        {"person.crop.circle",
         [] {
             circle(8, 8, 6.5);
             circle(8, 6.3, 2.4);
             BezierPath shoulders;
             // Both ends lie on the ring: (4.4, 4.8) from the centre is a distance of about 6.5.
             shoulders.moveToPoint({3.6, 12.8});
             shoulders.curveToPoint({12.4, 12.8}, {5, 8.8}, {11, 8.8});
             strokePath(shoulders);
         }},
        {"circle.hexagongrid",
         [] {
             circle(8, 8, 6.5);
             disc(8, 8, 1.3);
             for (int i = 0; i < 6; ++i) {
                 // The 30° offset puts one dot straight above the centre and one straight below.
                 // At radius 3.6, neighbouring dots are as far from each other as from the middle
                 // one.
                 const double a = i * M_PI / 3 + M_PI / 6;
                 disc(8 + 3.6 * std::cos(a), 8 + 3.6 * std::sin(a), 1.3);
             }
         }},
        {"eyedropper",
         [] {
             line(3, 13, 10, 6);
             polyline({{2, 14}, {3, 13}});
             BezierPath bulb = circlePath(12, 4, 2.4);
             fillPath(bulb);
             // The collar crosses the tube at a right angle, with its midpoint on the tube's end
             // at (10, 6).
             line(8.5, 4.5, 11.5, 7.5);
         }},
        {"pencil.tip",
         [] {
             // A pencil lying from the top right down to its point at the bottom left:
             // the body, the sharpened cone to the point and the band by the end.
             polyline({{3.6, 9.7}, {11.7, 1.7}, {14.3, 4.3}, {6.3, 12.4}}, true);
             polyline({{3.6, 9.7}, {2.2, 13.8}, {6.3, 12.4}});
             line(10.1, 3.2, 12.8, 5.9);
         }},
        {"arrow.down.right.and.arrow.up.left",
         [] {
             // With y growing downward, (1, 1) points down and to the right, so these two arrows
             // point towards the centre.
             line(2, 2, 6.5, 6.5), arrowHead(6.5, 6.5, 1, 1);
             line(14, 14, 9.5, 9.5), arrowHead(9.5, 9.5, -1, -1);
         }},
        {"arrow.up.left.and.arrow.down.right",
         [] {
             line(6.5, 6.5, 2, 2), arrowHead(2, 2, -1, -1);
             line(9.5, 9.5, 14, 14), arrowHead(14, 14, 1, 1);
         }},
        {"arrow.triangle.2.circlepath",
         [] {
             BezierPath top;
             top.appendBezierPathWithArcWithCenter({8, 8}, 6, 200, 340, true);
             strokePath(top);
             BezierPath bottom;
             bottom.appendBezierPathWithArcWithCenter({8, 8}, 6, 20, 160, true);
             strokePath(bottom);
             arrowHead(8 + 6 * std::cos(340 * M_PI / 180), 8 + 6 * std::sin(340 * M_PI / 180), 0.4, 1);
             arrowHead(8 + 6 * std::cos(160 * M_PI / 180), 8 + 6 * std::sin(160 * M_PI / 180), -0.4, -1);
         }},
        {"waveform.path.ecg", [] { polyline({{1, 8}, {4.5, 8}, {6, 3}, {8.5, 13}, {10.5, 6}, {11.5, 8}, {15, 8}}); }},
        {"square.on.circle", [] { circle(10, 10, 4.8), box(1.5, 1.5, 8, 8); }},
        {"sparkles",
         [] {
             auto star = [](double cx, double cy, double r) {
                 BezierPath p;
                 p.moveToPoint({cx, cy - r});
                 // Control points on the axes at a quarter of the radius bow each side inwards,
                 // which leaves four sharp points.
                 p.curveToPoint({cx + r, cy}, {cx, cy - r * 0.25}, {cx + r * 0.25, cy});
                 p.curveToPoint({cx, cy + r}, {cx + r * 0.25, cy}, {cx, cy + r * 0.25});
                 p.curveToPoint({cx - r, cy}, {cx, cy + r * 0.25}, {cx - r * 0.25, cy});
                 p.curveToPoint({cx, cy - r}, {cx - r * 0.25, cy}, {cx, cy - r * 0.25});
                 p.closePath();
                 fillPath(p);
             };
             star(6, 9.5, 5.5), star(12.5, 3.5, 3);
         }},
        {"puzzlepiece.extension",
         [] {
             // A piece with a knob on its top and on its right edge, as a plug-in joins a host.
             BezierPath p;
             p.moveToPoint({2, 5});
             p.lineToPoint({6, 5});
             // The angle grows from 153° through 270°, which is up here, round to 27°. Since 2.2 ×
             // sin 27° is about 1, both ends meet the top edge at y = 5, and the knob is wider
             // than its neck.
             p.appendBezierPathWithArcWithCenter({8, 4}, 2.2, 153, 27, false);
             p.lineToPoint({12, 5});
             p.lineToPoint({12, 8});
             // The same knob turned to the right edge: the arc passes through 0° and meets x = 12
             // at about y = 8 and y = 12.
             p.appendBezierPathWithArcWithCenter({13, 10}, 2.2, 243, 117, false);
             p.lineToPoint({12, 14.5});
             p.lineToPoint({2, 14.5});
             p.closePath();
             strokePath(p);
         }},
        {"play.rectangle",
         [] {
             box(1, 2.5, 14, 11);
             BezierPath play;
             // The temporary list lives only until the end of this statement, so its pointer must
             // not be kept for later. The count has to match the number of points.
             play.appendBezierPathWithPoints(std::initializer_list<Point>{{6.5, 5.2}, {11, 8}, {6.5, 10.8}}.begin(), 3);
             play.closePath();
             fillPath(play);
         }},
    };
    return table;
}

}  // namespace

// Names come out in sorted order because the map is ordered. The list is built once and shared by
// all callers.
const std::vector<std::string>& SystemSymbolNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const auto& entry : symbolTable()) out.push_back(entry.first);
        return out;
    }();
    return names;
}

// The name must match a table key exactly; an unknown name gives null, which callers have to
// check.
std::shared_ptr<Image> Image::imageWithSystemSymbolName(std::string_view name, std::string_view accessibilityDescription) {
    const auto& table = symbolTable();
    const auto it = table.find(name);
    if (it == table.end()) return nullptr;
    const Drawer& draw = it->second;
    // The callback can run after this function returns. Capturing `draw` by reference works
    // because it refers to an entry of the static table, not to a local. The `true` asks for the
    // y-down coordinates that the icons are written in.
    std::shared_ptr<Image> image = imageWithSize({kSide, kSide}, true, [&draw](const Rect&) {
        GraphicsContext* ctx = GraphicsContext::currentContext();
        if (!ctx) return false;
        // Saving and restoring keeps the black ink, and any other state a routine changes, from
        // affecting what the caller draws next.
        ctx->saveGraphicsState();
        Color::blackColor().set();
        draw();
        ctx->restoreGraphicsState();
        return true;
    });
    // Marks the black ink as a mask to be tinted, following the AppKit convention for template
    // images.
    image->m_template = true;
    image->m_symbolName = it->first;
    image->m_accessibilityDescription = std::string(accessibilityDescription);
    return image;
}

}  // namespace ns
