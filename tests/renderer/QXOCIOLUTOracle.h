// SPDX-License-Identifier: Apache-2.0
// OpenColorIO as the oracle of a LUT file: its own file reader and processor, set up
// as its ociochecklut tool sets itself up (a raw configuration, a file transform of
// the file, the best interpolation: tetrahedral for a 3D LUT), applied in this
// process to every colour at once. The tool takes one colour a run, and a hundred
// runs of it cost a test about fifteen CPU-seconds; a few colours still go through
// the tool itself, so that the two set-ups cannot drift apart unseen.
#pragma once

#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <cmath>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "QXTestSupport.h"

namespace qxtest {

// `rgb` holds colours as consecutive red, green, blue triples; the answer likewise.
inline std::vector<float> ocioApplyLUTFile(const std::string& path, const std::vector<float>& rgb) {
    namespace OCIO = OCIO_NAMESPACE;
    auto transform = OCIO::FileTransform::Create();
    transform->setSrc(path.c_str());
    transform->setInterpolation(OCIO::INTERP_BEST);
    const auto cpu = OCIO::Config::CreateRaw()->getProcessor(transform)->getDefaultCPUProcessor();
    std::vector<float> out = rgb;
    for (std::size_t i = 0; i + 2 < out.size(); i += 3) cpu->applyRGB(&out[i]);

    // The tool's answers for four colours spread over the list (it prints seven
    // significant digits).
    const std::size_t colours = rgb.size() / 3;
    for (const std::size_t i : {colours / 4, colours / 2, 3 * colours / 4, colours - 1}) {
        if (i >= colours) continue;
        std::ostringstream ask;
        ask.precision(9);
        ask << "ociochecklut '" << path << "' " << rgb[3 * i] << " " << rgb[3 * i + 1] << " " << rgb[3 * i + 2];
        std::istringstream answer(runCommand(ask.str()));
        double tool[3] = {NAN, NAN, NAN};
        answer >> tool[0] >> tool[1] >> tool[2];
        for (std::size_t c = 0; c < 3; ++c)
            EXPECT_NEAR(out[3 * i + c], tool[c], 1e-6 * (1.0 + std::fabs(tool[c])))
                << "OpenColorIO in this process against ociochecklut, colour " << i << " channel " << c;
    }
    return out;
}

}  // namespace qxtest
