// CommitInfoHandover carries a backup job's job-commit information from the processing of its
// job-commit file to a log of the job playing at that moment, so that the log's own unit keeps it
// in the index, on the connection the job's logs are played through. Kept by a unit of its own on
// another connection, it would be a commit by another connection between two of the job's logs:
// the next log could then trust nothing its writer lineage (IndexStore::WriterLineage) learnt, and
// would search the index again for every item whose folder it had added.
//
// One offer at a time, answered once:
//   the job-commit file's processing  Offer (false: no log of the job plays now, keep it yourself),
//                                     then Await: true once a log's unit committed it, false when
//                                     no log took it or the unit that took it did not commit (keep
//                                     it yourself then);
//   each log of the job               LogStarts once its unit has begun, Take before its played
//                                     record is written (true: the unit keeps the bytes), and
//                                     LogEnds once the unit ended, saying whether it took and
//                                     whether it committed. The last log to end without taking
//                                     an open offer answers it false.
//
// Threads: every operation is safe from any thread, under the object's own mutex; Await blocks
// until the offer is answered, which a log in play does when its unit ends.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/Mutex.h"

namespace I2 {

class CommitInfoHandover {
public:
    // Offers bytes to the logs of the job playing now; false when none plays or another offer is
    // not yet awaited.
    bool Offer(const std::string& bytes);
    // REQUIRES: Offer answered true. Waits for the answer: whether a log's unit committed the bytes.
    bool Await();

    void LogStarts();
    // The open offer's bytes into bytes, for the calling log's unit to keep; false for none.
    bool Take(std::string& bytes);
    // REQUIRES: LogStarts was called by this log. took: Take answered true to it; committed: its
    // unit committed.
    void LogEnds(bool took, bool committed);

private:
    enum class State { kNone, kOffered, kTaken, kKept, kRefused };

    Mutex m_mutex;
    std::condition_variable m_answered;
    int m_playing GUARDED_BY(m_mutex) = 0;  // logs between LogStarts and LogEnds
    State m_state GUARDED_BY(m_mutex) = State::kNone;
    std::string m_bytes GUARDED_BY(m_mutex);  // the open offer's
};

}  // namespace I2
