// SPDX-License-Identifier: Apache-2.0
// ns::ImageView: an image centred in the view, scaled as the scaling mode says and
// clipped to the bounds. A tint colour draws a template image's ink in that colour.
#pragma once

#include <memory>

#include "appkit/NSView.h"

namespace ns {

class Image;

enum class ImageScaling { ProportionallyDown = 0, AxesIndependently = 1, None = 2, ProportionallyUpOrDown = 3 };

class ImageView : public View {
public:
    explicit ImageView(Rect frame = {});
    static std::shared_ptr<ImageView> imageViewWithImage(std::shared_ptr<Image> image);

    const std::shared_ptr<Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<Image> image);
    ImageScaling imageScaling() const { return m_scaling; }
    void setImageScaling(ImageScaling scaling);
    // Nil draws the image as it is.
    const Color& contentTintColor() const { return m_tint; }
    void setContentTintColor(Color tint);

    // Where the image is drawn in the bounds for the scaling mode (centred).
    Rect imageRect() const;

    bool isFlipped() const override { return true; }
    void drawRect(const Rect& dirtyRect) override;
    Size intrinsicContentSize() const override;
    std::string accessibilityRole() const override { return "AXImage"; }

private:
    std::shared_ptr<Image> m_image;
    ImageScaling m_scaling = ImageScaling::ProportionallyDown;
    Color m_tint;
};

}  // namespace ns
