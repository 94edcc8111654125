// SPDX-License-Identifier: Apache-2.0
// QXGraphicDelegate: how the graphic editors (curve panels, colour wheels, the
// balance puck, the spider panel) hand their edits on. An editor never writes the
// project itself: it passes values, gesture boundaries and spider meshes to its
// delegate (the inspector), which limits them and writes them to the host. Editors
// hold their delegate without owning it.
#pragma once

#include <map>
#include <string>

#include "foundation/NSValue.h"

namespace qx {

// Parameter key -> value, as the editors write them.
using QXGraphicValues = std::map<std::string, double>;

class QXGraphicDelegate {
public:
    virtual ~QXGraphicDelegate() = default;
    // A set of values, one host action.
    virtual void writeGraphicValues(const QXGraphicValues& values) = 0;
    // YES with an undo title before the first write of a drag, NO (title may be
    // empty) after its last write: the drag is one undo group.
    virtual void graphicGesture(bool begin, const std::string& title) = 0;
    // A 4988-byte spider mesh blob (or empty data to clear it) and the link flag.
    virtual void writeSpiderMesh(const ns::Bytes& mesh, bool linked) = 0;
};

}  // namespace qx
