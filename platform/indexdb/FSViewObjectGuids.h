// The object-GUID rule of a file-system view's node table, brought to an application's rule when
// an older database is upgraded. Thread rules: the view's.
#pragma once

#include "base/KeskError.h"

namespace I2 {

class FSView;

// Brings view's node table to the rule of delimiter and caseSensitive. A table that derives by that
// rule already is left as it is; a table of whole GUIDs or of another rule answers 150, its
// rewriting not being built. REQUIRES: the view is open.
KeskError ReComputeObjectGuids(FSView& view, char delimiter, bool caseSensitive);

}  // namespace I2
