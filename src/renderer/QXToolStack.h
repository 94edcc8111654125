// SPDX-License-Identifier: Apache-2.0
// The order of the tool layer stack: how the base stages are cut into segments
// around the stages that anchor layers, and where the black-and-white mix splits
// the tail of the stages into two branches. The stack (QXRenderer+Tools.cpp)
// walks this plan; it is a pure function so that the cutting can be checked
// without a GPU.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "effect/QXUniforms.h"

// The anchor key of base stage 0..11 ("base:primary" .. "base:skin"); stage 2 (the
// first part of the base tool) anchors nothing and gives "".
std::string_view QXStageAnchorKey(int stage);

struct QXToolStackStep {
    enum class Kind {
        Segment,      // draw base stages first..last from the current tile into a new one
        Layers,       // apply the layers anchored at `key`
        BeginBranch,  // go back to the image kept before the branches (after stage 8)
        Mix,          // mix the two branches by the black-and-white mix
    };
    Kind kind = Kind::Segment;
    int first = 0, last = 0;
    // 0: the main run; 1: the black-and-white branch (mix 1.0); 2: the colour branch
    // (black and white suppressed).
    int branch = 0;
    std::string key;
};

// The steps of the segmented stages. `hasLayers` tells whether the anchor table
// holds layers at a key; `split` whether the black-and-white mix runs as two
// branches. Layer steps appear only for keys that hold layers.
std::vector<QXToolStackStep> QXToolStackPlan(const std::function<bool(std::string_view)>& hasLayers, bool split);

// Whether the lens repair of a record changes anything.
bool QXLensActive(const QXUniforms& uniforms);
