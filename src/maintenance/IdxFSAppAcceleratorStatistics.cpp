// The host's read of the search-accelerator statistics of every component of a database's
// "default" view: one record per component and accelerator name, appended in list order.
#include <memory>
#include <string>
#include <vector>

#include "core/AcceleratorStatistics.h"
#include "core/IdxFSApp.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/FSView.h"
#include "indexdb/SearchAcceleratorStatistics.h"
#include "indexdb/Statistics.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

AcceleratorStatistics::Frequency RecordOf(const Statistics::Frequency& frequency) {
    return AcceleratorStatistics::Frequency{frequency.key, frequency.companion, frequency.frequency};
}

// Copies the collector's results into a plain record that outlives it. Buckets keep the
// collector's order, and both frequencies of a bucket, like the minimum and maximum, go through
// the overload above.
AcceleratorStatistics RecordOf(const std::string& name, const Statistics& statistics) {
    AcceleratorStatistics record;
    record.acceleratorName = name;
    for (const Statistics::Bucket& bucket : statistics.Buckets()) {
        record.buckets.push_back(AcceleratorStatistics::Bucket{RecordOf(bucket.first), RecordOf(bucket.second),
                                                               bucket.firstValue, bucket.secondValue});
    }
    record.mean = statistics.Mean();
    record.mode = statistics.Mode();
    record.amplitude = statistics.Amplitude();
    record.numberOfKeys = statistics.NumberOfKeys();
    record.variance = statistics.Variance();
    record.standardDeviation = statistics.StandardDeviation();
    record.frequencySum = statistics.FrequencySum();
    record.minimum = RecordOf(statistics.Minimum());
    record.maximum = RecordOf(statistics.Maximum());
    return record;
}

}  // namespace

// Opens the database for reading, walks the components its properties name and runs one collector
// per component and name. Records are added to what the caller's map already holds, and those
// added before a failure stay there, so the map is complete only on success.
KeskError IdxFSApp::GetAcceleratorStatistics(const db_params_t& db, int collectorSetting,
                                             const std::vector<std::string>& acceleratorNames,
                                             AcceleratorStatisticsMap& statistics, bool byNodes) {
    KeskError err = OpenDb(db, DBMODE_READ);
    if (err.IsError()) return err;
    Indexing::DbProps props;
    err = IdxCTreeDbManager::Instance()->ReadDbProps(db, props);
    const auto views = KeskCRef<Indexing::DbProps>(props).get(Indexing::DbProps::kViews);
    // A failed properties read is caught by the loop condition: no view is visited, and control
    // still reaches CloseDb below.
    for (size_t position = 0; err.IsSuccess() && position < views.size(); ++position) {
        const auto view = views[position];
        const std::string viewId = view.get(Indexing::DbView::kViewId);
        if (viewId != "default") continue;
        for (auto component : view.get(Indexing::DbView::kComponents)) {
            const std::string componentId = component.get(Indexing::DbComponent::kComponentId);
            FSView* fsView = nullptr;
            err = OpenFsView(viewId, componentId, fsView);
            // Leaves the component loop; the view loop then ends on its own condition, so the
            // first error is the one returned.
            if (err.IsError()) break;
            // Made on the first name that needs it, and for this component only.
            std::unique_ptr<FSVersionNodeCache> nodes;
            for (const std::string& name : acceleratorNames) {
                // A new collector for each name keeps the figures of one accelerator out of the
                // next. The cast keeps the low eight bits, so the setting has to lie between 0 and
                // 255.
                Statistics collector(false, static_cast<uint8_t>(collectorSetting));
                m_logger.DebugLvl(5, m_logger.CallerName(__PRETTY_FUNCTION__),
                                  "Getting accelerators statistics for accelerator [%s]%s on DB [%s].", name.c_str(),
                                  byNodes ? " filtering by nodes" : "", db.dbName.c_str());
                if (byNodes && !nodes) nodes = std::make_unique<FSVersionNodeCache>(fsView);
                // Without byNodes the cache pointer passed here is null; with it, the names of one
                // component share a single cache.
                err = GetSearchAcceleratorStatistics(*fsView, name, collector, nodes.get());
                if (err.IsError()) break;
                // The map entry appears with a component's first record, so an empty name list
                // leaves no entry for it. A name given twice yields two records.
                statistics[componentId].push_back(RecordOf(name, collector));
            }
            if (err.IsError()) break;
        }
    }
    (void)CloseDb();  // a read: nothing to keep or undo
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
