// SPDX-License-Identifier: Apache-2.0
// Activity, print looks, budgets and the grain blur's sigma (see QXFilm.h).
#include "renderer/QXFilm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "colormanagement/QXPrimarySpaces.h"
#include "effect/QXColorTables.h"
#include "renderer/QXPrimaryBlend.h"

// The switch and mix tests are written as negated comparisons so that a NaN in either leaves the
// mixer off. The rows are compared exactly, so the smallest departure from the identity turns it
// on.
bool QXMixerActive(const QXUniforms& u) {
    if (!(u.mixerSectionEnabled > 0.5f) || !(u.mixerMix > 0.0f)) return false;
    const bool identity = u.mixerRed.x == 1.0f && u.mixerRed.y == 0.0f && u.mixerRed.z == 0.0f &&
                          u.mixerGreen.x == 0.0f && u.mixerGreen.y == 1.0f && u.mixerGreen.z == 0.0f &&
                          u.mixerBlue.x == 0.0f && u.mixerBlue.y == 0.0f && u.mixerBlue.z == 1.0f;
    return !identity;
}

QXFilmChainRecord QXFilmChainRecordFor(const QXUniforms& u, std::uint32_t parts, bool managedFinishing, std::size_t width,
                                       std::size_t height, bool codeValues, const QXFilmToneFollow& toneFollow) {
    QXFilmChainRecord r{};
    r.toneFollow = toneFollow;
    r.parts = parts;
    r.managedFinishing = managedFinishing ? 1u : 0u;
    r.codeValues = codeValues ? 1u : 0u;
    r.mix = u.film.mix;
    // The arguments the film hands the vignette effect, then that effect's own
    // inner and outer radii.
    const double w = double(width), h = double(height);
    // The radius is a percentage of the longer side. At 1920 x 1080, radius 50 and falloff 0.5
    // give 960 pixels, so inner 480 and outer 1440. Falloff 0 makes the two radii equal, and 1
    // brings the inner one to 0.
    const double radius = u.film.vignetteRadius / 100.0 * std::max(w, h);
    const double falloff = std::clamp(double(u.film.vignetteFalloff), 0.0, 1.0);
    r.vignetteCenterX = w / 2;
    r.vignetteCenterY = h / 2;
    r.vignetteInner = radius * (1.0 - falloff);
    r.vignetteOuter = radius * (1.0 + falloff);
    r.vignetteIntensity = u.film.vignetteIntensity;
    return r;
}

QXFilmToneFollow QXFilmToneFollowFor(std::int32_t workingGamut, std::int32_t outputGamut) {
    namespace spaces = qxcm::primary;
    QXFilmToneFollow t{};
    t.on = 1;
    // The right-hand factor takes Rec.709 to the working gamut, and the left-hand one goes on from
    // there to the output gamut.
    const cg::Matrix3 m = cg::multiply(spaces::gamutConversion(workingGamut, outputGamut),
                                       spaces::gamutConversion(QXCMGamutRec709, workingGamut));
    // A working gamut between two Rec.709 ends gives the identity up to rounding:
    // then the film measures the light as it is.
    double off = 0;
    // Entries 0, 4 and 8 are the diagonal, compared with 1, the others with 0; the largest
    // deviation decides.
    for (std::size_t i = 0; i < 9; ++i) off = std::max(off, std::fabs(m[i] - (i % 4 == 0 ? 1.0 : 0.0)));
    // Here `on` is 1 but `matrix` and `toGamut` are still zero, so a reader must test `matrix`
    // before using the coefficients.
    if (off < 1e-6) return t;
    t.matrix = 1;
    for (std::size_t i = 0; i < 9; ++i) t.toGamut[i] = float(m[i]);
    return t;
}

// A gamma of 1 and a density of 0 are the neutral settings; one value away from neutral is enough.
bool QXFilmSubtractiveActive(const QXFilmSettings& f) {
    return f.subtractiveEnabled > 0.5f && (f.gammaAll != 1.0f || f.gammaCyan != 1.0f || f.gammaMagenta != 1.0f ||
                                           f.gammaYellow != 1.0f || f.density != 0.0f);
}
bool QXFilmHalationActive(const QXFilmSettings& f) {
    return f.halationEnabled > 0.5f && f.scatter > 0.0f && (f.boost > 0.0f || f.dyeTransmission > 0.0f);
}
bool QXFilmBloomActive(const QXFilmSettings& f) { return f.bloomEnabled > 0.5f && f.intensity > 0.0f; }
bool QXFilmGrainActive(const QXFilmSettings& f) {
    return f.grainEnabled > 0.5f && f.grainAmount > 0.0f && f.grainSize > 0.0f;
}
// Intensity is tested against 0 for inequality, so a negative one counts as active too, unlike the
// bloom's.
bool QXFilmVignetteActive(const QXFilmSettings& f) { return f.vignetteEnabled > 0.5f && f.vignetteIntensity != 0.0f; }

bool QXFilmSpatialActive(const QXFilmSettings& f) {
    return QXFilmHalationActive(f) || QXFilmBloomActive(f) || QXFilmGrainActive(f) || QXFilmVignetteActive(f);
}

// The range is tested before truncation: 1.7 is chosen and becomes look 1, while 0.9 and 8.5 are
// not chosen. The upper limit has to match the last index of QXFilmPrintLooks.
bool QXFilmPrintChosen(const QXUniforms& u) {
    return u.filmPrint.x >= 1.0f && u.filmPrint.x <= 8.0f && u.filmPrint.y > 0.0f;
}
bool QXFilmPrintActive(const QXUniforms& u) {
    return u.film.enabled > 0.5f && u.film.mix > 0.0f && QXFilmPrintChosen(u);
}

bool QXFilmActive(const QXUniforms& u) {
    const QXFilmSettings& f = u.film;
    if (!(f.enabled > 0.5f) || !(f.mix > 0.0f)) return false;
    // QXFilmPrintChosen is enough here, as the section's switch and mix have already been tested
    // above.
    return QXFilmSubtractiveActive(f) || QXFilmHalationActive(f) || QXFilmBloomActive(f) || QXFilmGrainActive(f) ||
           QXFilmVignetteActive(f) || QXFilmPrintChosen(u);
}

// A name's position is the value stored in the uniform's lane 0, so reordering the list changes
// which look existing settings select.
const std::vector<std::string>& QXFilmPrintLooks() {
    static const std::vector<std::string> looks = {"",          "kodak_2383", "kodak_2393", "kodak_2302_bw", "fuji_3510",
                                                   "fuji_3513", "fuji_3519",  "fuji_3521",  "agfa_cp30"};
    return looks;
}

// Call it only once QXFilmPrintChosen holds: that keeps the lane within 1..8, where the conversion
// to int is defined.
int QXFilmPrintLookIndex(const QXUniforms& u) { return int(std::trunc(u.filmPrint.x)); }

std::string QXFilmPrintLookPath(int index) {
    const auto& looks = QXFilmPrintLooks();
    // Index 0 and indices outside the list give an empty path.
    if (index < 1 || index >= int(looks.size())) return std::string();
    return QXColorTables::bundleDirectory() + "/Resources/PrintLooks/" + looks[std::size_t(index)] + ".qxlut";
}

std::uint64_t QXFilmBytesPerPixel(bool mixer, const QXFilmSettings& f) {
    if (mixer) return 16;
    return QXFilmBloomActive(f) ? 64 : 32;
}

// The tested expression rises with s up to s = 2, so the search meets its first crossing from
// below. At 1 it is about 0.0029. The steps to 2 and to 1.1 would both exceed 0.004, so s stays at
// 1 until the 0.01 grid walks it to 1.05 (about 0.0038), and the result is 1.06 (about 0.0040).
double QXFilmGrainSigmaFactor() {
    const auto exceeds = [](double s) { return std::exp(-4.0 / (s * s)) / (2.0 * std::numbers::pi * s * s) > 0.004; };
    double s = 1.0;
    if (exceeds(s)) return s;
    int steps = 0;
    // Walk each grid up to the last value that does not exceed; the next, finer
    // grid starts there. The answer is the step past it on the finest grid.
    for (const double step : {1.0, 0.1, 0.01}) {
        while (!exceeds(s + step)) {
            s += step;
            if (++steps > 20000 || s > 1000.0) return 1.0;
        }
    }
    return s + 0.01;
}

// The search runs once, on the first call. Size 5 gives a sigma of about 1.06, size 10 about 2.12.
float QXFilmGrainSigma(float grainSize) {
    static const double factor = QXFilmGrainSigmaFactor();
    return float(factor * double(grainSize) / 5.0);
}
