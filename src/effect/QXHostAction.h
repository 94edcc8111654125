// A host action held open for the length of a scope.
#pragma once

#include "effect/QXHostEdit.h"

namespace qx {

// startAction at construction and endAction at the end of the scope, also when a
// write inside throws (an endAction that throws is dropped: the scope is already
// unwinding or done). A null interface does nothing. It is the edit without an undo
// group, so a site that later needs one asks the same object for it.
using QXHostActionScope = QXHostEdit;

}  // namespace qx
