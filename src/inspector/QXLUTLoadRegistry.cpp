// SPDX-License-Identifier: Apache-2.0
// The process's LUT loads in flight and the resets that void them.
#include "inspector/QXLUTLoadRegistry.h"

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "effect/QXToolManager.h"
#include "effect/QXToolRemoval.h"
#include "effect/QXToolState.h"
#include "foundation/QXError.h"

namespace qx {

namespace {

// Every reset takes the next serial and stamps what it covered with it; a load
// began at the serial current then, so a stamp above it means a reset came since.
// A load's preparation may drop the last copy of its completion, and so the load, on
// the preparation's own thread: the marks are guarded.
struct LUTLoadMarks {
    std::mutex lock;
    std::uint64_t serial = 0;
    std::map<fx::APIManager*, std::uint64_t> hosts;
    std::map<std::pair<fx::APIManager*, std::string>, std::uint64_t> nodes;
    std::map<std::tuple<fx::APIManager*, std::string, std::string>, std::uint64_t> slots;
    std::set<QXLUTLoad*> loads;
};

LUTLoadMarks& lutLoadMarks() {
    static auto* marks = new LUTLoadMarks();
    return *marks;
}

template <class Map, class Key>
std::uint64_t lutLoadMark(const Map& map, const Key& key) {
    const auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

// Stamps with a new serial, then cancels the loads the reset covers.
template <class Covers, class Stamp>
void lutLoadsReset(const Covers& covers, const Stamp& stamp) {
    LUTLoadMarks& marks = lutLoadMarks();
    std::vector<std::shared_ptr<ns::Progress>> cancelled;
    {
        const std::lock_guard<std::mutex> guard(marks.lock);
        stamp(marks, ++marks.serial);
        for (QXLUTLoad* load : marks.loads)
            if (covers(load->slot()))
                if (std::shared_ptr<ns::Progress> progress = load->progress()) cancelled.push_back(std::move(progress));
    }
    // Outside the lock: a cancelled preparation may end its load at once.
    for (const std::shared_ptr<ns::Progress>& progress : cancelled) progress->cancel();
}

}  // namespace

QXLUTLoadSlot QXLUTLoadSlotFor(fx::APIManager* manager, std::string_view key) {
    if (auto* tool = dynamic_cast<::QXToolManager*>(manager)) return {tool->host(), tool->nodeID(), std::string(key)};
    return {manager, std::string(), std::string(key)};
}

QXLUTLoad::QXLUTLoad(QXLUTLoadSlot slot) : m_slot(std::move(slot)) {
    LUTLoadMarks& marks = lutLoadMarks();
    const std::lock_guard<std::mutex> guard(marks.lock);
    m_began = marks.serial;
    marks.loads.insert(this);
}

QXLUTLoad::~QXLUTLoad() {
    LUTLoadMarks& marks = lutLoadMarks();
    const std::lock_guard<std::mutex> guard(marks.lock);
    marks.loads.erase(this);
}

void QXLUTLoad::track(const std::shared_ptr<ns::Progress>& progress) { m_progress = progress; }

bool QXLUTLoad::current() const {
    LUTLoadMarks& marks = lutLoadMarks();
    const std::lock_guard<std::mutex> guard(marks.lock);
    return lutLoadMark(marks.hosts, m_slot.host) <= m_began &&
           lutLoadMark(marks.nodes, std::pair(m_slot.host, m_slot.node)) <= m_began &&
           lutLoadMark(marks.slots, std::tuple(m_slot.host, m_slot.node, m_slot.slot)) <= m_began;
}

void QXLUTLoadsResetSlots(fx::APIManager* host, std::string_view node, std::initializer_list<std::string_view> slots) {
    const std::set<std::string, std::less<>> reset(slots.begin(), slots.end());
    lutLoadsReset(
        [&](const QXLUTLoadSlot& s) { return s.host == host && s.node == node && reset.count(s.slot) > 0; },
        [&](LUTLoadMarks& marks, std::uint64_t serial) {
            for (const std::string& slot : reset) marks.slots[{host, std::string(node), slot}] = serial;
        });
}

void QXLUTLoadsResetNode(fx::APIManager* host, std::string_view node) {
    lutLoadsReset([&](const QXLUTLoadSlot& s) { return s.host == host && s.node == node; },
                  [&](LUTLoadMarks& marks, std::uint64_t serial) { marks.nodes[{host, std::string(node)}] = serial; });
}

void QXLUTLoadsResetHost(fx::APIManager* host) {
    lutLoadsReset([&](const QXLUTLoadSlot& s) { return s.host == host; },
                  [&](LUTLoadMarks& marks, std::uint64_t serial) { marks.hosts[host] = serial; });
}

bool QXLUTLoadSlotPresent(const QXLUTLoadSlot& slot, const ns::Time& time) {
    const ns::Value document = QXReadTools(slot.host, time).document();
    if (!slot.node.empty()) return !QXToolWithID(document, slot.node).isNil();
    // The paths a removed base tool hides are the slots it holds.
    const ns::Value probe(ns::Dictionary{{slot.slot, ns::Value(true)}});
    return QXVisibleBaseToolPaths(probe, document).contains(slot.slot);
}

qx::Error QXLUTLoadCancelledError() {
    return qx::Error(qx::kCocoaErrorDomain, qx::kUserCancelledError, "已取消 LUT 加载");
}

}  // namespace qx
