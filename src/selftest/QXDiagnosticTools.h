// SPDX-License-Identifier: Apache-2.0
// Small helpers of the tool-document check groups: nested edits of documents and
// mask records, and the fixed times the checks use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "effect/QXToolState.h"
#include "foundation/NSTime.h"
#include "foundation/NSValue.h"
#include "foundation/NSValuePath.h"

namespace qx::diagnostics {

// The empty document a new tool document object holds.
inline ns::Value emptyToolDocument() { return QXMutablePlist(QXToolDocument().document()); }

// The index of the layer with the id in "layers"; the layer count when none.
std::size_t layerIndex(const ns::Value& document, std::string_view layerID);
// The document with one value of a layer set (`key` under the layer's "values").
ns::Value withLayerValue(const ns::Value& document, std::string_view layerID, const std::string& key,
                         const ns::Value& value);
// The mask with its stored record replaced.
ns::Value withMaskParameters(const ns::Value& mask, const QXMaskParameters& parameters);
// The mask's record at time zero with one edit applied.
template <class Edit>
QXMaskParameters maskParametersAtZero(const ns::Value& mask, Edit edit) {
    QXMaskParameters parameters = QXMaskAtTime(mask, ns::Time::zero());
    edit(parameters);
    return parameters;
}
// The document with the shared mask of that id replaced; unchanged when there is none.
ns::Value withSharedMask(const ns::Value& document, std::string_view maskID, const ns::Value& mask);
// The first mask of a node (a "base:" node, a layer id or "shared"), resolved as the
// renderer and the editors see it; nil when the node has none.
inline ns::Value firstMask(const ns::Value& document, std::string_view node) {
    return QXMasksForTool(document, node)[0];
}

// The reference document of the shared-mask checks: the empty document with the
// mask copied twice, as the only mask of "hsl" and of "spider", each copy under a new
// random identifier: the same geometry and keys as two independent masks. A nil
// mask gives two empty masks that carry only their identifiers.
ns::Value makeIndependentMaskDocument(const ns::Value& mask);

// The document object's archive through its stored binary form and back, as the
// host keeps it in the project; nullopt when any step fails.
std::optional<QXToolDocument> archivedAndRestored(const QXToolDocument& document);

}  // namespace qx::diagnostics
