// The commit state of a backup job's image is kept in the image row's flags
// (kImageFlagCommitted, kImageFlagCommittedForCatalog), defined with the image table.
#pragma once

#include "indexdb/IndexTables.h"
