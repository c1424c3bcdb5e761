// IndexLogVersionWalk walks the versions of an open file-system view for an index-log pass: by node,
// newest version first, each row logged and the job's quit flag looked at before the row is handed
// out. A quit is raised as the quit error, which unwinds the pass up to the browse dispatch. The walk
// also keeps the pass's places: one version per node.
//
// One per pass, on the pass's thread; the view must stay open while the walk lives.
#pragma once

#include <cstdint>
#include <memory>

#include "base/EvDebug.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"

namespace I2 {

class FSView;
class IndexingJobInfo;

class IndexLogVersionWalk {
public:
    // job may be null: the walk then never quits.
    IndexLogVersionWalk(FSView& view, EvDebug& logger, const char* function, IndexingJobInfo* job);
    IndexLogVersionWalk(const IndexLogVersionWalk&) = delete;
    IndexLogVersionWalk& operator=(const IndexLogVersionWalk&) = delete;

    // Moves to the next row (the first on the first call); false past the last row.
    bool Next();
    // REQUIRES: Next() answered true.
    VersionTableCursor& Version() { return *m_version; }
    // Whether the current row's node may still take a version; TakeNode records that it took one.
    bool NodeIsFree() const { return m_places.CanAddVersion(m_version->GetNodeId()); }
    void TakeNode() { m_places.AddVersion(m_version->GetNodeId()); }

private:
    EvDebug& m_logger;
    const char* m_function;
    IndexingJobInfo* m_job;
    bool m_logRows;
    bool m_started = false;
    NVersionFilter m_places;
    std::unique_ptr<VersionTableCursor> m_version;
};

}  // namespace I2
