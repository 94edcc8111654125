// SPDX-License-Identifier: Apache-2.0
// The colour sampler and its cancelling default presenter.
#include "appkit/NSColorSampler.h"

#include "foundation/NSDispatch.h"

namespace ns {

namespace {

class CancellingPresenter final : public ColorSamplerPresenter {
public:
    void show(ColorSamplerHandler handler) override {
        // Queued rather than called here, so a caller on the main thread gets its nil only after
        // show has returned.
        mainQueue().async([handler = std::move(handler)] { handler(Color()); });
    }
};

// Not owned: a presenter must outlive its registration here. Null selects the cancelling default.
ColorSamplerPresenter* g_colorSamplerPresenter = nullptr;

}  // namespace

void ColorSampler::showSamplerWithSelectionHandler(ColorSamplerHandler handler) {
    // An empty handler stops here, so the presenter can call what it gets without a check.
    if (handler) presenter().show(std::move(handler));
}

ColorSamplerPresenter& ColorSampler::presenter() {
    static CancellingPresenter cancelling;
    return g_colorSamplerPresenter ? *g_colorSamplerPresenter : cancelling;
}

void ColorSampler::setPresenter(ColorSamplerPresenter* presenter) { g_colorSamplerPresenter = presenter; }

}  // namespace ns
