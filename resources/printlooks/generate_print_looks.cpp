// SPDX-License-Identifier: Apache-2.0
// Build-time generator of the bundle's eight print looks ("PrintLooks/*.qxlut").
//
// Each look is a 65 x 65 x 65 lattice from ACEScct to ACEScct that runs a scene
// colour through a model of a camera negative printed onto a print stock and
// projected: per-channel characteristic curves (a sigmoid in log exposure with its
// own toe and shoulder), interimage crosstalk in the negative's density space,
// printer lights that print a scene grey as a neutral, unwanted dye absorptions of
// the print, dye density to transmittance and the projector's white. The model and
// its constants are described in README.md beside this file; the stock table below
// is the only place where one look differs from another.
//
// Usage: generate_print_looks OUTPUT-FOLDER
#include "QXPreparedLUTWriter.h"
#include "effect/QXMatrix3.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLattice = 65;

// --- ACEScct (S-2016-001) -------------------------------------------------------

constexpr double kCctBreakLinear = 0.0078125;
constexpr double kCctBreakCode = 0.155251141552511;
constexpr double kCctSlope = 10.5402377416545;
constexpr double kCctOffset = 0.0729055341958355;

double acescctToLinear(double v) {
    if (v <= kCctBreakCode) return (v - kCctOffset) / kCctSlope;
    return std::min(std::exp2(v * 17.52 - 9.72), 65504.0);
}
double linearToACEScct(double x) {
    if (x <= kCctBreakLinear) return kCctSlope * x + kCctOffset;
    return (std::log2(x) + 9.72) / 17.52;
}

// --- The stock model --------------------------------------------------------------

// Density over log10 exposure: dmin + (dmax - dmin) S(k (x - x0)) with the
// Richards sigmoid S(u) = (1 + nu e^-u)^(-1/nu), k = 4 gamma / (dmax - dmin), so
// that gamma is the slope of the straight-line part. nu < 1 lengthens the toe and
// shortens the shoulder, nu > 1 the other way round.
struct Curve {
    double dmin, dmax, gamma, x0, nu;
    double density(double x) const {
        const double k = 4.0 * gamma / (dmax - dmin);
        return dmin + (dmax - dmin) * std::pow(1.0 + nu * std::exp(-k * (x - x0)), -1.0 / nu);
    }
    // The log exposure that gives density d (dmin < d < dmax).
    double exposureFor(double d) const {
        const double k = 4.0 * gamma / (dmax - dmin);
        const double s = (d - dmin) / (dmax - dmin);
        return x0 - std::log((std::pow(s, -nu) - 1.0) / nu) / k;
    }
};

struct Stock {
    const char* name;
    bool monochrome;
    double exposureStops;     // scene exposure before the negative
    double negativeGamma[3];  // red, green, blue layers
    double negativeNu;
    double interimage;        // negative: D' = D + s (D - mean D)
    double printGamma[3];
    double printDmax;
    double printNu;
    double dyeOverlap[3][3];  // print: D' = (I + A) D, A with a zero diagonal
    double printMidDensity;   // density a scene grey prints at, on every channel
    double projectorWhite[3];
};

// Negative curves share their base (orange mask aside, which printer lights
// remove): density 0.25 .. 2.8 over log exposure, centred on a scene grey.
constexpr double kNegativeDmin = 0.25, kNegativeDmax = 2.8;
// Print curves start at the base's minimum density.
constexpr double kPrintDmin = 0.06;
// Monochrome stocks see the scene through this panchromatic weighting of AP1.
constexpr double kPanchromatic[3] = {0.30, 0.59, 0.11};
constexpr double kSceneGrey = 0.18;

// The eight stocks in list order. The values are this project's choices for a
// recognisable family of looks, not measurements of the stocks they are named for.
const Stock kStocks[] = {
    {"kodak_2383", false, 0.0, {0.60, 0.62, 0.64}, 0.8, 0.18, {2.9, 2.8, 2.7}, 3.9, 0.7,
     {{0, 0.06, 0.03}, {0.08, 0, 0.10}, {0.02, 0.12, 0}}, 1.05, {1.00, 0.985, 0.94}},
    {"kodak_2393", false, 0.1, {0.62, 0.63, 0.66}, 0.75, 0.26, {3.1, 3.0, 2.9}, 4.1, 0.6,
     {{0, 0.05, 0.02}, {0.06, 0, 0.08}, {0.02, 0.10, 0}}, 1.10, {1.00, 0.99, 0.95}},
    {"kodak_2302_bw", true, 0.0, {0.65, 0.65, 0.65}, 0.9, 0.0, {2.6, 2.6, 2.6}, 3.6, 0.8,
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1.00, {1.00, 1.00, 1.00}},
    {"fuji_3510", false, 0.0, {0.58, 0.61, 0.60}, 1.0, 0.14, {2.7, 2.8, 2.8}, 3.7, 1.1,
     {{0, 0.08, 0.05}, {0.07, 0, 0.06}, {0.03, 0.09, 0}}, 1.00, {0.97, 1.00, 1.00}},
    {"fuji_3513", false, -0.1, {0.60, 0.64, 0.62}, 1.2, 0.22, {3.2, 3.3, 3.1}, 4.0, 1.3,
     {{0, 0.07, 0.04}, {0.05, 0, 0.07}, {0.03, 0.08, 0}}, 1.08, {0.98, 1.00, 0.99}},
    {"fuji_3519", false, 0.2, {0.55, 0.57, 0.58}, 0.9, 0.10, {2.4, 2.4, 2.5}, 3.4, 0.9,
     {{0, 0.09, 0.06}, {0.09, 0, 0.08}, {0.04, 0.11, 0}}, 0.95, {0.99, 1.00, 0.97}},
    {"fuji_3521", false, -0.2, {0.66, 0.66, 0.63}, 1.4, 0.30, {3.4, 3.3, 3.4}, 4.2, 1.5,
     {{0, 0.04, 0.03}, {0.05, 0, 0.05}, {0.02, 0.06, 0}}, 1.15, {0.96, 0.99, 1.00}},
    {"agfa_cp30", false, 0.15, {0.57, 0.59, 0.62}, 0.7, 0.06, {2.6, 2.5, 2.4}, 3.5, 0.65,
     {{0, 0.10, 0.07}, {0.10, 0, 0.10}, {0.05, 0.12, 0}}, 1.00, {1.00, 0.97, 0.90}},
};

struct Model {
    const Stock& stock;
    Curve negative[3];
    Curve print[3];
    qx::Mat3 overlap;
    double printerLight[3];  // log exposure added to each print channel

    explicit Model(const Stock& s) : stock(s) {
        const double greyLog = std::log10(kSceneGrey);
        for (int c = 0; c < 3; ++c) {
            negative[c] = Curve{kNegativeDmin, kNegativeDmax, s.negativeGamma[c], greyLog, s.negativeNu};
            print[c] = Curve{kPrintDmin, s.printDmax, s.printGamma[c], 0.0, s.printNu};
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) overlap[i][j] = (i == j ? 1.0 : 0.0) + s.dyeOverlap[i][j];
        // Printer lights: a scene grey must land on the mid density on every channel
        // after the dye overlap, so solve (I + A) D = mid for the dye amounts D and
        // pick each channel's light so that the grey's negative prints them.
        const qx::Mat3 unmix = qx::inverse(overlap, qx::determinant(overlap));
        double greyNegative[3];
        negativeDensities(kSceneGrey, kSceneGrey, kSceneGrey, greyNegative);
        for (int c = 0; c < 3; ++c) {
            const double dye = (unmix[c][0] + unmix[c][1] + unmix[c][2]) * s.printMidDensity;
            printerLight[c] = print[c].exposureFor(dye) + greyNegative[c];
        }
    }

    // Negative densities of a linear AP1 scene colour, after interimage effects.
    void negativeDensities(double r, double g, double b, double out[3]) const {
        const double gain = std::exp2(stock.exposureStops);
        double e[3] = {r * gain, g * gain, b * gain};
        if (stock.monochrome) e[0] = e[1] = e[2] = kPanchromatic[0] * e[0] + kPanchromatic[1] * e[1] + kPanchromatic[2] * e[2];
        double d[3];
        for (int c = 0; c < 3; ++c) d[c] = negative[c].density(std::log10(std::max(e[c], 1e-6)));
        const double mean = (d[0] + d[1] + d[2]) / 3.0;
        for (int c = 0; c < 3; ++c) out[c] = d[c] + stock.interimage * (d[c] - mean);
    }

    // Linear AP1 light off the screen for a linear AP1 scene colour.
    void project(double r, double g, double b, double out[3]) const {
        double neg[3], dye[3];
        negativeDensities(r, g, b, neg);
        for (int c = 0; c < 3; ++c) dye[c] = print[c].density(printerLight[c] - neg[c]);
        for (int c = 0; c < 3; ++c) {
            const double density = overlap[c][0] * dye[0] + overlap[c][1] * dye[1] + overlap[c][2] * dye[2];
            // Transmittance 10^-D, scaled so that the grey (mid density) shows as a
            // scene grey under a white projector.
            out[c] = stock.projectorWhite[c] * kSceneGrey * std::pow(10.0, stock.printMidDensity - density);
        }
        if (stock.monochrome) out[1] = out[2] = out[0];
    }
};

bool writeLook(const Stock& stock, const std::string& folder) {
    const Model model(stock);
    const std::size_t points = std::size_t(kLattice) * kLattice * kLattice;
    std::vector<float> values(points * 4);
    for (int b = 0; b < kLattice; ++b)
        for (int g = 0; g < kLattice; ++g)
            for (int r = 0; r < kLattice; ++r) {
                const double step = 1.0 / (kLattice - 1);
                double out[3];
                model.project(acescctToLinear(r * step), acescctToLinear(g * step), acescctToLinear(b * step), out);
                float* p = &values[((std::size_t(b) * kLattice + g) * kLattice + r) * 4];
                for (int c = 0; c < 3; ++c) p[c] = float(linearToACEScct(out[c]));
                p[3] = 1.0f;
            }
    return qxres::writePreparedLUT(folder + "/" + stock.name + ".qxlut", kLattice, values);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    for (const Stock& stock : kStocks) {
        if (!writeLook(stock, argv[1])) {
            std::fprintf(stderr, "cannot write %s/%s.qxlut\n", argv[1], stock.name);
            return 1;
        }
    }
    return 0;
}
