// The object-GUID rule of a file-system view's node table, brought to an application's rule when
// an older database is upgraded. Thread rules: the view's.
#pragma once

#include "base/KeskError.h"

namespace I2 {

class FSView;

// Brings view's node table to the rule of delimiter and caseSensitive, in one transaction:
// - a table that derives by that rule already is left as it is;
// - a table of whole GUIDs gives each node that has a GUID the one its path gives by the rule;
// - a table that derives by another rule takes the column of the new rule: a node whose GUID its
//   path gave stores nothing and now derives by the new rule, the others keep theirs whole.
// The merged GUIDs that searches by object GUID read are made again from the new GUIDs. A failure
// changes nothing. REQUIRES: the view is open, and is closed and opened again before its nodes
// are read by GUID through it (an open view knows the layout it opened with).
KeskError ReComputeObjectGuids(FSView& view, char delimiter, bool caseSensitive);

}  // namespace I2
