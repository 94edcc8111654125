// SPDX-License-Identifier: Apache-2.0
// ns::Gradient: linear colour ramps over evenly spaced or given locations.
//
// Drawn in a rectangle (or a path's bounds, clipped to the path) at an angle, the
// gradient's axis runs through the rectangle's centre in the angle's direction (degrees,
// counter-clockwise in user space) and spans the rectangle's projection onto it, so the
// first colour touches one corner and the last the opposite one; beyond the ends the
// end colours continue. Colours resolve against the drawing appearance when drawn.
#pragma once

#include "appkit/NSColor.h"
#include "appkit/NSGeometry.h"

#include <vector>

namespace ns {

class BezierPath;

enum GradientDrawingOptions : unsigned {
    GradientDrawsBeforeStartingLocation = 1u << 0,
    GradientDrawsAfterEndingLocation = 1u << 1,
};

class Gradient {
public:
    // Fewer than two colours (or a location count that differs from the colour count)
    // gives a gradient that draws nothing.
    Gradient(Color start, Color end);
    explicit Gradient(std::vector<Color> colors);
    Gradient(std::vector<Color> colors, std::vector<double> locations);

    bool isValid() const { return m_colors.size() >= 2 && m_colors.size() == m_locations.size(); }
    std::size_t numberOfColorStops() const { return m_colors.size(); }
    const std::vector<Color>& colors() const { return m_colors; }
    const std::vector<double>& locations() const { return m_locations; }
    // The colour at a location in [0, 1] (ends beyond), resolved now.
    Color interpolatedColorAtLocation(double location) const;

    void drawFromPoint(Point start, Point end, unsigned options) const;
    void drawInRect(const Rect& rect, double angle) const;
    void drawInBezierPath(const BezierPath& path, double angle) const;

    // The start and end of the axis that drawInRect uses.
    static void axisForRect(const Rect& rect, double angle, Point* start, Point* end);

private:
    std::vector<Color> m_colors;
    std::vector<double> m_locations;
};

}  // namespace ns
