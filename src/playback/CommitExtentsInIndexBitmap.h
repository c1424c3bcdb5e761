// The commit of an archive file's extents into the extent validators of the database's extent
// views ("EXTENTVIEW"), once the archive file is reported written up to its valid offset. Called
// by the archive-file commands of a job in extent-validation mode 1.
//
// Runs on the application's playback thread; opens the extent views through the application.
#pragma once

#include "base/KeskError.h"
#include "messages/MessageClasses.h"

namespace I2 {

class IdxFSApp;
class CommonView;
class DbCache;

// Errors: 1001 "Failed to lookup archive file error code [%d], ctree error [%d]" when the common
// view has no such archive file (or one of another number); an extent view's open error.
// An offset of 0, or one below the archive file's valid offset, commits nothing.
// REQUIRES: app has the database of dbCache open; commonView is its common view.
KeskError CommitExtentsInIndexBitmap(IdxFSApp& app, Indexing::IdxAfileInfo* afileInfo, CommonView* commonView,
                                     DbCache* dbCache);

}  // namespace I2
