// SPDX-License-Identifier: Apache-2.0
// The camera input transforms behind the bundle's "InputLUTs": for each entry of the
// camera input list, the direct transform from the camera's code values to Rec.709
// display code values,
//   camera curve -> scene-linear camera RGB -> ACES2065-1 (AP0)
//   -> ACES 1.3 reference gamut compression -> ACES 1.0 SDR video output
//   -> Rec.1886 (gamma 2.4) Rec.709 display encoding,
// shared by the build-time generator that samples it into prepared LUTs and by the
// test that holds those files against it.
#pragma once

#include <OpenColorIO/OpenColorIO.h>

#include <array>
#include <memory>
#include <cstddef>
#include <span>
#include <vector>

namespace qxres {

struct CameraInput {
    const char* name;     // resource name, without the ".qxlut" extension
    int transfer;         // transfer id of the primary colour-space lists; 0: BT.2100 HLG
    int gamut;            // gamut id of the primary colour-space lists
};

// The display half shared by every camera: ACES2065-1 through the configuration's
// "ACES 1.3 Reference Gamut Compression" look and its "ACES 1.0 - SDR Video" view of
// "Rec.1886 Rec.709 - Display".
OCIO_NAMESPACE::TransformRcPtr acesToRec709Display();

// Entries 1 to 17 of the camera input list, in list order (entry 0 is "none" and
// has no resource).
std::span<const CameraInput> cameraInputs() noexcept;

// The direct transform of one camera. Building it may throw OpenColorIO's exception
// (a broken configuration); applying it does not. Safe to share between threads.
class CameraInputTransform {
public:
    explicit CameraInputTransform(const CameraInput& input);
    ~CameraInputTransform();
    CameraInputTransform(CameraInputTransform&&) noexcept;

    // `count` RGB triples of camera code values (full range, 0..1) to display code
    // values, in place.
    void apply(float* rgb, std::size_t count) const;
    std::array<float, 3> apply(std::array<float, 3> rgb) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A camera's LUT has 33 points a side when a trilinear lookup of the 33-point
// lattice stays within kLatticeTolerance of the direct transform on every channel
// of kLatticeCheckSamples pseudo-random camera colours, else 65.
inline constexpr float kLatticeTolerance = 0.005f;
inline constexpr int kLatticeCheckSamples = 100000;

// The N³ RGBA table (red fastest, alpha 1) of the transform at the lattice points
// i / (N - 1).
std::vector<float> sampleLattice(const CameraInputTransform& transform, int side);

// The largest difference, over `samples` pseudo-random camera colours (fixed seed),
// between the direct transform and a trilinear lookup in its N³ RGBA table
// (infinite when either is not finite).
float largestLatticeError(const CameraInputTransform& transform, const float* rgba, int side, int samples);

}  // namespace qxres
