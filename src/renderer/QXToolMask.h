// SPDX-License-Identifier: Apache-2.0
// The GPU form of a tool's masks: the mask entries the renderer packs into one
// shared buffer, each mask's outline flattened into a polygon, and the 36-byte
// header that tells `qxToolBlend` where the tile lies in the image and which
// entries take part. The tool document owns the masks themselves; the face
// support appends its own entries under negative type codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "effect/QXToolState.h"

// The flattened outline of a pen mask: a point count, then 256 x and 256 y
// coordinates in the mask's box frame (from the box centre, x in box widths, y in
// box heights; the box edges at +-0.5). Points beyond the count are 0; a count
// outside 3..256 covers nothing.
struct QXMaskPath {
    std::int32_t count;
    std::array<float, 256> x;
    std::array<float, 256> y;
};
static_assert(sizeof(QXMaskPath) == 2052);

// One mask of the mask buffer. `parameters.imageAspect` holds the image's width /
// height; `type` the index of the masked tool's type in QXToolTypes() or a face
// code below; `combine` the mask's "combine" value.
struct QXToolMaskEntry {
    QXMaskParameters parameters;
    QXMaskPath path;
    std::int32_t type;
    std::int32_t combine;
};
static_assert(sizeof(QXToolMaskEntry) == 2188);
static_assert(offsetof(QXToolMaskEntry, path) == 128);
static_assert(offsetof(QXToolMaskEntry, type) == 2180);
static_assert(offsetof(QXToolMaskEntry, combine) == 2184);

// Type codes of the face support's entries.
inline constexpr std::int32_t QXFaceEllipseType = -102;
inline constexpr std::int32_t QXFaceContourType = -100;
inline constexpr std::int32_t QXFaceFeatureType = -101;
inline constexpr bool QXIsFaceType(std::int32_t type) {
    return type == QXFaceEllipseType || type == QXFaceContourType || type == QXFaceFeatureType;
}

// Combine codes of a mask ("combine"): 2 intersects, 1 subtracts, anything else adds.
inline constexpr std::int32_t QXMaskCombineSubtract = 1;
inline constexpr std::int32_t QXMaskCombineIntersect = 2;

// The 36-byte header of a mask buffer. The tile mapping turns a texel centre
// (x + 0.5, y + 0.5) of a W x H tile into normalised image coordinates:
// u = originU + (x + 0.5) / W * extentU, v = originV + (y + 0.5) / H * extentV,
// v running down the image whatever the tile's row order.
struct QXMaskHeader {
    std::uint32_t count;       // entries in the buffer (tool masks plus face entries)
    float originU;
    float originV;
    float extentU;
    float extentV;
    std::int32_t type;         // entries of this type code take part (0 as built)
    std::uint32_t faces;       // 1 as built: face entries may take part; 0 excludes them
    std::uint32_t faceRegion;  // 1: the weight is limited to the faces' region
    std::uint32_t visualize;   // 1: the output shows the weight instead of the colour
};
static_assert(sizeof(QXMaskHeader) == 36);

// The index of a tool type in QXToolTypes(), the code mask entries carry and header
// word 5 selects by; -1 for a type that is not a tool.
std::int32_t QXToolTypeIndex(std::string_view type);

// Flattens a mask's "nodes" data (24-byte records of six little-endian floats:
// anchor x, y, incoming handle x, y, outgoing handle x, y; the outline closes from
// the last node to the first) into a path. Fewer than 3 or more than 32 whole
// nodes give an empty path. A straight edge (outgoing handle on its anchor and the
// next incoming handle on its anchor, exactly) emits its start point; a curved
// edge emits min(256 / n, 24) points of its cubic at t = k / steps, without the
// end point, which starts the next edge.
QXMaskPath QXMaskPathFromNodes(std::span<const std::uint8_t> nodes);
