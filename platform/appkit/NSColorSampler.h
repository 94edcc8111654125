// SPDX-License-Identifier: Apache-2.0
// ns::ColorSampler: picks a colour from the screen, answered by a presenter.
//
// Sampling is asynchronous on the platform: the handler runs later, on the main
// thread, with the colour picked or nil when the user cancelled. The default
// presenter has no screen to sample, so it cancels: the handler gets nil on the main
// queue. A scripted presenter (appkit/testing) holds each handler until the test
// delivers a colour or nil.
#pragma once

#include <functional>

#include "appkit/NSColor.h"

namespace ns {

using ColorSamplerHandler = std::function<void(const Color& color)>;

class ColorSamplerPresenter {
public:
    virtual ~ColorSamplerPresenter() = default;
    virtual void show(ColorSamplerHandler handler) = 0;
};

class ColorSampler {
public:
    void showSamplerWithSelectionHandler(ColorSamplerHandler handler);

    static ColorSamplerPresenter& presenter();
    static void setPresenter(ColorSamplerPresenter* presenter);
};

}  // namespace ns
