// The progress callback of an evaluation with progress: the view search calls it as it works; it
// sends a progress message through the response handler at most once per 60 seconds and answers
// false once the job is to quit. Lives for one evaluation on the worker's thread; borrows the
// handler and the job information (either may be null).
#pragma once

#include <ctime>

#include "base/EvDebug.h"
#include "indexdb/FSViewSearch.h"

namespace I2 {
class BrowseResponseHandler;
class IndexingJobInfo;
}  // namespace I2

class ProgressCallback : public I2::IProgressCallback {
public:
    ProgressCallback(I2::BrowseResponseHandler* handler, I2::IndexingJobInfo* jobInfo);
    ~ProgressCallback() override = default;
    ProgressCallback(const ProgressCallback&) = delete;
    ProgressCallback& operator=(const ProgressCallback&) = delete;

    bool Callback() override;
    // Whether some call answered false: the evaluation's result is then partial.
    bool AskedToStop() const { return m_askedToStop; }

private:
    EvDebug m_logger;
    I2::BrowseResponseHandler* m_handler;
    I2::IndexingJobInfo* m_jobInfo;
    time_t m_lastProgress;
    bool m_askedToStop = false;
};
