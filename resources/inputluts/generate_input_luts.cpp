// SPDX-License-Identifier: Apache-2.0
// Build-time generator of the bundle's camera input LUTs ("InputLUTs/*.qxlut"): for
// every entry of the camera input list, the direct camera-to-Rec.709 transform of
// QXCameraInputs sampled on a lattice of camera code values. A 33-point lattice is
// kept when a dense random check against the direct transform stays below 0.005 on
// every channel; otherwise the camera gets 65 points (QXCameraInputs.h).
//
// Usage: generate_input_luts OUTPUT-FOLDER
#include <OpenColorIO/OpenColorIO.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "QXCameraInputs.h"
#include "QXPreparedLUTWriter.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    try {
        for (const qxres::CameraInput& input : qxres::cameraInputs()) {
            const qxres::CameraInputTransform transform(input);
            int side = 33;
            std::vector<float> table = qxres::sampleLattice(transform, side);
            float error = qxres::largestLatticeError(transform, table.data(), side, qxres::kLatticeCheckSamples);
            if (!(error < qxres::kLatticeTolerance)) {
                side = 65;
                table = qxres::sampleLattice(transform, side);
                error = qxres::largestLatticeError(transform, table.data(), side, qxres::kLatticeCheckSamples);
            }
            const std::string path = std::string(argv[1]) + "/" + input.name + ".qxlut";
            if (!qxres::writePreparedLUT(path, std::uint32_t(side), table)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s: %d points, largest lattice error %.5f\n", input.name, side, double(error));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera input transform: %s\n", e.what());
        return 1;
    }
    return 0;
}
