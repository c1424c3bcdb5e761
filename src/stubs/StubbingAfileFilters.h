// The archive files a stubbing-candidate request judges candidates by, computed once per request
// before any candidate is read: the valid archive files of the database over the whole time line
// (less those the management server calls invalid or of an older cycle), and among them the
// stub-eligible ones (less, besides, those failing the DR or the redundancy check the request asks
// for). The management server's archive-file validation is asked only in verify-archive mode or
// when the request asks for a check.
//
// Stateless; the filters belong to the caller. Runs on the caller's thread.
#pragma once

#include <string>

#include "base/KeskError.h"
#include "core/VersionFilters.h"
#include "messages/MessageClasses.h"

class EvDebug;

namespace I2 {

class CommonView;

struct StubbingAfileFilters {
    AfileFilter valid;         // decides a node's latest valid version and a stub's location records
    AfileFilter stubEligible;  // a data version may back a stub only with a location on one of these
};

// Fills filters for the request. dbGroup names the database in the log. REQUIRES: common is the
// open database's common view.
KeskError ComputeStubbingAfileFilters(const databrowse::BrowseRequest& request, bool verifyArchive, CommonView& common,
                                      EvDebug& logger, const std::string& dbGroup, StubbingAfileFilters& filters);

}  // namespace I2
