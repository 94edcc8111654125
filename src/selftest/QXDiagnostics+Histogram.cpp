// SPDX-License-Identifier: Apache-2.0
// Self-test checks of the CPU histogram reference behind the curve graph's canvas
// histogram, on a nine-pixel fixture: which samples count, where the end bins lie,
// the Rec. 709 luma weights, conservation of the valid count, and safety on data
// that is not whole pixels. The layout is the scope sample's: 256 luma bins, then
// 256 bins each for red, green and blue, then the number of counted samples.
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "selftest/QXDiagnosticRun.h"
#include "selftest/QXScopeReference.h"

namespace qx::diagnostics {

namespace {

constexpr std::size_t kBins = 256;
constexpr std::size_t kValid = 4 * kBins;  // entry of the counted samples
constexpr std::size_t kLuma = 0, kRed = kBins, kGreen = 2 * kBins, kBlue = 3 * kBins;

// The fixture: black, white, the three primaries, a colour below 0 and above 1,
// then a transparent pixel, a non-finite colour and a non-finite alpha (the last
// three count nowhere).
std::vector<std::uint8_t> fixture() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float pixels[9][4] = {
        {0, 0, 0, 1}, {1, 1, 1, 1},      {1, 0, 0, 1},   {0, 1, 0, 1}, {0, 0, 1, 1},
        {-0.5f, 2.0f, 0.5f, 1}, {1, 1, 1, 0}, {nan, 0, 0, 1}, {0, 0, 0, inf},
    };
    std::vector<std::uint8_t> bytes(sizeof pixels);
    std::memcpy(bytes.data(), pixels, sizeof pixels);
    return bytes;
}

// The 1025 counts of a histogram, empty when it is missing or of another length.
std::vector<std::uint32_t> counts(const std::optional<ns::Bytes>& histogram) {
    std::vector<std::uint32_t> out;
    if (!histogram || histogram->size() != (kValid + 1) * sizeof(std::uint32_t)) return out;
    out.resize(kValid + 1);
    std::memcpy(out.data(), histogram->data(), histogram->size());
    return out;
}

}  // namespace

void QXDiagnosticsHistogram(Context& context) {
    const std::vector<std::uint8_t> data = fixture();
    const std::vector<std::uint32_t> h = counts(QXHistogramFromRGBA(data));
    const bool whole = !h.empty();
    auto at = [&](std::size_t i) { return whole ? h[i] : 0u; };

    {
        Comparisons compared;
        const bool held = compared.holds("whole", whole) &&
                          compared.same("at(kValid) == 6", at(kValid), 6);
        context.record("histogram-rejects-transparent-and-nonfinite", held, compared.details());
    }
    // Red 0: black, green, blue and the clamped -0.5; red 255: white and red. Green
    // 255: white, green and the clamped 2.0. Blue 128: the 0.5 (127.5 rounds up).
    {
        Comparisons compared;
        const bool held = compared.holds("whole", whole) &&
                          compared.same("at(kRed + 0) == 4", at(kRed + 0), 4) &&
                          compared.same("at(kRed + 255) == 2", at(kRed + 255), 2) &&
                          compared.same("at(kGreen + 255) == 3", at(kGreen + 255), 3) &&
                          compared.same("at(kBlue + 128) == 1", at(kBlue + 128), 1);
        context.record("histogram-rgb-endpoints-and-clamped-headroom", held, compared.details());
    }
    // Pure red, green and blue under the weights 0.2126, 0.7152 and 0.0722. The three
    // bins are also taken from each primary's pixel alone, so that weights swapped
    // between two channels, which fill the same three bins, fail too.
    bool attributed = true;
    const std::pair<std::size_t, std::size_t> primaries[] = {{2, 54}, {3, 182}, {4, 18}};
    for (const auto& [pixel, bin] : primaries) {
        const std::vector<std::uint32_t> one =
            counts(QXHistogramFromRGBA(std::span<const std::uint8_t>(data.data() + 16 * pixel, 16)));
        attributed = attributed && !one.empty() && one[kLuma + bin] == 1;
    }
    {
        Comparisons compared;
        const bool held = compared.holds("whole", whole) &&
                          compared.same("at(kLuma + 54) == 1", at(kLuma + 54), 1) &&
                          compared.same("at(kLuma + 182) == 1", at(kLuma + 182), 1) &&
                          compared.same("at(kLuma + 18) == 1", at(kLuma + 18), 1) &&
                          compared.holds("attributed", attributed);
        context.record("histogram-luma-primary-coefficients", held, compared.details());
    }
    bool conserved = whole;
    for (std::size_t block = 0; conserved && block < 4; ++block) {
        const auto first = h.begin() + static_cast<std::ptrdiff_t>(block * kBins);
        conserved = std::accumulate(first, first + kBins, std::uint64_t{0}) == 6;
    }
    context.record("histogram-each-channel-conserves-valid-samples", conserved);
    const std::optional<ns::Bytes> partial = QXHistogramFromRGBA(std::span<const std::uint8_t>(data.data(), 3));
    const std::vector<std::uint32_t> empty = counts(QXHistogramFromRGBA({}));
    {
        Comparisons compared;
        const bool held = compared.holds("!partial", !partial) &&
                          compared.holds("!empty.empty()", !empty.empty()) &&
                          compared.same("empty[kValid] == 0", empty[kValid], 0);
        context.record("histogram-malformed-and-empty-safe", held, compared.details());
    }
}

}  // namespace qx::diagnostics
