// SPDX-License-Identifier: Apache-2.0
// The process-wide transform map of the colour-managed paths (see QXManagedTransforms.h).
#include "renderer/QXManagedTransforms.h"

#include <sstream>

// Builds colour transforms on demand and hands out shared pointers to them, cached by a text key
// made from the conversion's arguments. A conversion request forms its key, then goes through the
// general lookup, which runs the builder only on a miss. One mutex guards the map in lookups,
// counts and removal alike, so these calls may come from several threads.
std::string QXManagedTransformKey(std::uint32_t from, std::uint32_t to, std::int64_t display, bool gamut,
                                  double light) {
    std::string key =
        std::to_string(from) + ":" + std::to_string(to) + ":" + std::to_string(display) + ":" + (gamut ? "1" : "0");
    // A light of 2.4 appends ":light2.4", while zero or a negative light adds nothing and keeps
    // the four-part key.
    if (light > 0.0) {
        std::ostringstream power;
        power << light;
        key += ":light" + power.str();
    }
    return key;
}

QXManagedTransformMap& QXManagedTransformMap::shared() {
    static QXManagedTransformMap map;
    return map;
}

QXManagedTransformRef QXManagedTransformMap::transform(const std::string& key,
                                                       const std::function<qxcm::Transform()>& make) {
    // The lock stays held while the builder runs, so two threads that want the same key build it
    // once. The builder must not call back into this map: std::mutex is not recursive.
    std::lock_guard<std::mutex> hold(m_mutex);
    if (const auto it = m_transforms.find(key); it != m_transforms.end()) return it->second;
    // Building comes before the clearing below, so a builder that throws costs no stored entries.
    auto made = std::make_shared<const qxcm::Transform>(make());
    // With 48 entries stored, a 49th key drops them all and the map ends up holding one.
    if (m_transforms.size() >= kCapacity) m_transforms.clear();
    m_transforms.emplace(key, made);
    return made;
}

QXManagedTransformRef QXManagedTransformMap::conversion(std::uint32_t from, std::uint32_t to, std::int64_t display,
                                                        bool gamut, double light) {
    return transform(QXManagedTransformKey(from, to, display, gamut, light), [&] {
        const auto source = static_cast<qxcm::Space>(from);
        const auto output = static_cast<qxcm::Output>(display);
        // Both display branches ignore `to`, although it is still part of the key.
        if (display != 0 && light > 0.0) return qxcm::Transform::displayLight(source, output, gamut, light);
        if (display != 0) return qxcm::Transform::display(source, output, gamut);
        return qxcm::Transform::convert(source, static_cast<qxcm::Space>(to));
    });
}

std::size_t QXManagedTransformMap::count() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_transforms.size();
}

bool QXManagedTransformMap::contains(const std::string& key) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_transforms.count(key) != 0;
}

void QXManagedTransformMap::removeAll() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_transforms.clear();
}
