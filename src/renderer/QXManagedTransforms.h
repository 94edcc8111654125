// SPDX-License-Identifier: Apache-2.0
// The process-wide map of colour-managed transforms: one shared qxcm::Transform per
// conversion key, so that every renderer (one per effect instance) builds a given
// conversion once. Keys are "from:to:display:gamut" in decimal (the mode-1 input
// conversion is "2:4:0:0"; a display conversion to output 7 with gamut compression
// "4:4:7:1"; one that stops at the display's light of power 2.4 "4:4:1:1:light2.4"). The map holds at most 48 transforms: an insert into a full map empties
// it first. A transform taken from the map stays valid after the map is emptied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "colormanagement/QXColorTransform.h"

using QXManagedTransformRef = std::shared_ptr<const qxcm::Transform>;

// The map's key for a conversion: display 0 is none; gamut is 0 or 1; light 0 is
// none, else the display's power.
std::string QXManagedTransformKey(std::uint32_t from, std::uint32_t to, std::int64_t display, bool gamut,
                                  double light = 0.0);

class QXManagedTransformMap {
public:
    static constexpr std::size_t kCapacity = 48;

    // The one map of the process.
    static QXManagedTransformMap& shared();

    // The transform stored under `key`, or the one `make` builds, inserted (after
    // emptying a full map). Runs `make` under the map's mutex; an exception from it
    // passes through and leaves the map as it was.
    QXManagedTransformRef transform(const std::string& key, const std::function<qxcm::Transform()>& make);
    // The conversion of the renderer's managed paths: display != 0 builds
    // qxcm::Transform::display(from, display, gamut), or with light > 0
    // displayLight(from, display, gamut, light); else convert(from, to).
    // Throws what the colour-management core throws.
    QXManagedTransformRef conversion(std::uint32_t from, std::uint32_t to, std::int64_t display, bool gamut,
                                     double light = 0.0);

    std::size_t count() const;
    bool contains(const std::string& key) const;
    void removeAll();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, QXManagedTransformRef> m_transforms;
};
