// The restore engine: the restore query evaluated on the request's view and component, and the
// versions it matched decided one by one (valid, the item's place, qualified, the row criteria,
// strict ACLs, the first version passed over) into restore items for the restore result
// processor; then what the pass only collected: symbolic-link targets, the data of stubs and the
// items behind browse-view links.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appmanager/SchedularInterfaceNet.h"
#include "base/CExtendedOptions.h"
#include "base/CStopWatch.h"
#include "base/Clock.h"
#include "base/ConfigLoader.h"
#include "base/Periods.h"
#include "qualify/AclChecks.h"
#include "core/BrowseRequestView.h"
#include "core/ConfigKeys.h"
#include "core/CoreRecords.h"
#include "core/IdxFSApp.h"
#include "core/SnapOptimizerErrors.h"
#include "core/VersionFilters.h"
#include "framework/BrowseResponseHandler.h"
#include "framework/IndexingJobInfo.h"
#include "framework/RestoreResultProcessor.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "indexdb/IndexTables.h"
#include "indexdb/NVersionFilter.h"
#include "indexdb/QueryResult.h"
#include "indexdb/ResultSet.h"
#include "indexdb/VersionTableIterator.h"
#include "messages/MessageClasses.h"
#include "qualify/VersionRules.h"
#include "qualify/VersionWalk.h"
#include "qualify/WalkStages.h"
#include "results/BrowseInfo.h"
#include "results/FSAppRestoreResponseFormatter.h"
#include "results/ResponseFormatterFactory.h"
#include "results/SessionCache.h"
#include "results/SessionCacheManager.h"
#include "restore/StubDataFilters.h"

namespace I2 {

namespace {

using databrowse::BrowseAdvancedConfig;
using databrowse::BrowseAdvancedSettings;
using databrowse::BrowseData;
using databrowse::BrowseDataAdvanced;
using databrowse::BrowseOptions;
using databrowse::BrowseRequest;
using namespace VersionFlags;

// Compared whole with the request's view name, brackets included, so a differently spelled name
// leaves hidden items out.
constexpr const char* kSystemStateView = "[System State]";
// Despite its wording, a nonzero value of this extended option turns the collecting of stub data
// on (see ReadRestoreOptions).
constexpr const char* kNoStubRestore = "NoStubRestore";

// An unset key and a key set to 0 read the same here, so a switch read this way must mean its
// default by 0. The disable key in Restore does: unset leaves the snap optimizer on.
int ReadConfigKey(const char* key) {
    int value = 0;
    // An unset key leaves 0; the error says only that.
    (void)Utils::ConfigLoader().GetProperty(key, "", value);
    return value;
}

// The archive-file row of an id, on a cursor of its own (the formatter walks the table's cursor).
std::unique_ptr<ArchiveFileTableCursor> FindAfile(FSView* view, uint32_t afileId) {
    // A cursor comes back whether or not a row matched, so callers test IsOK() before they read a
    // field from it.
    ArchiveFileTable* table = view->GetCommonView()->GetArchiveFileTable();
    std::unique_ptr<ArchiveFileTableCursor> afile = table->NewCursor();
    table->Search(*afile, ArchiveFileTable::kById, {afileId}, kCompareExact);
    return afile;
}

// The caller passes its own IDX_HERE, so the error names the place where the lookup was needed and
// not this helper.
KeskError AfileMissing(const FXCodeLocation& where, uint32_t afileId) {
    return FXErrorUtil::ErrorErrNo(where, 1001, "Archive file record is NULL for afileId [%u]", afileId);
}

bool IsSnapshot(const ArchiveFileTableCursor& afile) { return (afile.GetFlags() & kAfileFlagSnapshot) != 0; }

// Puts a value back when the scope ends, whatever the way out.
template <class T>
class RestoreOnExit {
public:
    // The value is copied when the guard is built. Passing the same variable for both arguments
    // therefore remembers its present value, and later changes to the variable don't reach the
    // copy.
    RestoreOnExit(T& target, T value) : m_target(target), m_value(value) {}
    ~RestoreOnExit() { m_target = m_value; }
    // A copied guard would write the old value back a second time, at the end of another scope.
    RestoreOnExit(const RestoreOnExit&) = delete;
    RestoreOnExit& operator=(const RestoreOnExit&) = delete;

private:
    // Held by reference: the target has to outlive the guard, whose destructor writes to it.
    T& m_target;
    T m_value;
};

}  // namespace

// One restore call: what the setup decided and what the pass collects.
struct IdxFSApp::RestorePass {
    // Everything passed in is kept by reference or plain pointer, so a pass must not outlive the
    // Restore call that builds it.
    RestorePass(browse_info_t& browseState, BrowseRequest& browseRequest, BrowseResponseHandler* responseHandler,
                RestoreResultProcessor& resultProcessor, VersionFilters_t& versionFilters)
        : state(browseState),
          request(browseRequest),
          handler(responseHandler),
          processor(resultProcessor),
          filters(versionFilters) {}

    browse_info_t& state;
    BrowseRequest& request;
    BrowseResponseHandler* handler;
    RestoreResultProcessor& processor;
    // The filters got from the session cache, not a copy made for the pass. The walk's stages are
    // built on this same object, so a change made before the walk reaches them.
    VersionFilters_t& filters;
    SessionCache* cache = nullptr;
    // Set by OpenFsView; everything that reads the index through the pass needs it, so nothing of
    // that kind may run earlier.
    FSView* view = nullptr;
    std::unique_ptr<FSAppResponseFormatter> formatter;
    bool volumeRestore = false;
    bool skipFirstVersion = false;
    bool nonRecursive = false;
    // Stays false for a volume restore, whatever the configuration key says.
    bool snapOptimizer = false;
    bool followSymlinks = false;
    bool stubData = false;
    std::unique_ptr<RequesterAccess> access;
    // No upper bound until Restore reads the request's own. It matters for stubs: CollectStubData
    // fills their filters with it.
    uint64_t toTime = UINT64_MAX;
    // Mount point path to the ids of its valid snapshot archive files. Filled once before the
    // walk, then handed to ApplySnapOptimizer with each version.
    std::map<std::string, std::vector<unsigned int>> mountPointAfiles;
    // Filled during the walk and worked off after it. RestoreCollectedItems tests it again after
    // RestoreStubs, and what is still listed goes on to the search in other components.
    std::vector<StubDataVersionGuid> stubDataVersions;
    std::vector<std::string> symlinkTargets;
    // Kept apart from the request's filters, so that filling these for stub data leaves the rules
    // of the running walk alone.
    VersionFilters_t stubFilters{false};
    bool stubFiltersFilled = false;
    // One map for the whole pass: container files met in the walk and the stubs restored after it
    // are given the same one.
    std::map<BinGuidStr_t, Utils::BitMappedValue> extentMap;
    uint64_t processedCount = 0;
    // Counts the versions RestoreVersion returned from without error. That includes a version
    // skipped because the snap optimizer lost it, so the figure can exceed the number of items
    // sent.
    uint64_t qualifiedCount = 0;
    time_t start = 0;
    time_t lastTick = 0;
};

// Runs in a fixed order: options, view, snapshot archive files, query, walk, collected items,
// Finalize. Each step uses what the earlier ones left in the pass, and an error in one of them
// ends the restore before Finalize is reached.
KeskError IdxFSApp::Restore(browse_info_t& state, databrowse::BrowseRequest& request, BrowseResponseHandler* handler,
                            RestoreResultProcessor& processor) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    const std::string sessionId = request.get(BrowseRequest::kSession).get(databrowse::BrowseSession::kSid);
    SessionCache* cache = nullptr;
    // The dispatch made the cache; without it there are no filters to restore by.
    if (GetCacheForSession(sessionId, BROWSE_OP_RESTORE, cache, false) < 0 || cache == nullptr) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Session cache not found for session [%s]", sessionId.c_str());
    }
    // Built only after the null test above, since it takes its filters out of the cache.
    RestorePass pass(state, request, handler, processor, cache->getVersionFilter());
    pass.cache = cache;
    // Has to come before the snap optimizer is decided, which depends on volumeRestore.
    ReadRestoreOptions(pass);

    const databrowse::DatabaseInfo::CRef dbInfo = request.get(BrowseRequest::kTarget)
                                                      .get(databrowse::IndexTargetInfo::kIndexTarget)
                                                      .get(databrowse::IndexTarget::kIndexDbInfo)
                                                      .get(databrowse::IndexDBInfo::kDatabaseInfo);
    // A copy of its own and not const, because RestoreCollectedItems takes the name by non-const
    // reference.
    std::string viewName = dbInfo.get(databrowse::DatabaseInfo::kView);
    const std::string componentName = dbInfo.get(databrowse::DatabaseInfo::kComponent);
    if (m_logger.getDebugLevel() > 5) {
        m_logger.Debug(caller, "Launching Restore for view [%s] component [%s]", viewName.c_str(),
                       componentName.c_str());
    }
    // Started before the view is opened, so the time logged at the end covers the query and the
    // collected items as well as the walk.
    CStopWatch watch(&m_logger);
    watch.start();

    KeskError err = OpenFsView(viewName, componentName, pass.view);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Every read of the restore on one snapshot of the index (a write of its own ends it first).
    IndexReadSnapshot snapshot(pass.view->GetStoreShared());

    // Volume items are formed without ApplySnapOptimizer, so gathering the mount points for them
    // would be wasted work.
    pass.snapOptimizer = ReadConfigKey(CONFIGID_DISABLE_SNAP_OPTIMIZER) == 0 && !pass.volumeRestore;
    if (pass.snapOptimizer) {
        // A failure to gather the list ends the restore, unlike a failure to apply it to one
        // version, which FormVersionItem mostly logs and gets over.
        err = GetValidSnapAfileListForMountPoints(pass.view, pass.filters, pass.mountPointAfiles);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // The query writes its matches here through the QueryResult below, which also keeps the paths
    // it did not find. The walk needs the first and RestoreCollectedItems the second, so both live
    // until the end of the call.
    ResultSet resultSet;
    QueryResult result(&resultSet);
    QueryOptions queryOptions;
    queryOptions.skipMountPoints = request.get(BrowseRequest::kOptions).get(BrowseOptions::kOption43) != 0;
    err = ParseAndEvaluateQueryWithProgress(pass.view, state.queryText, result, handler, queryOptions);
    if (err.IsError()) return err.Push(IDX_HERE);

    // The progress clock starts after the query. Tick 0 is the first period of the walk, and with
    // lastTick at 0 no message goes out during it.
    pass.start = Utils::Clock::Now();
    pass.lastTick = 0;
    // The system state's restore shows hidden items for this call only.
    RestoreOnExit<bool> showHiddenBack(pass.filters.showHidden, pass.filters.showHidden);
    pass.formatter = GetResponseFormatter(getDelimiter(), request, pass.filters);
    // Tested once here, because FormVersionItem calls the formatter for each version without
    // asking again.
    if (!pass.formatter) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get response formatter");
    pass.toTime = BrowseRequestView::ToTimeBoundOf(request);
    pass.access = std::make_unique<RequesterAccess>(AclChecker(m_logger, getAppType(), getDelimiter()), request);
    // Must happen before WalkRestoreVersions, whose stages judge hidden items by these filters. If
    // the flag is already on there is nothing to change.
    if (viewName == kSystemStateView && !pass.filters.showHidden) {
        pass.filters.showHidden = true;
        if (m_logger.getDebugLevel() > 0) m_logger.Debug(caller, "Enabling show hidden flag for system state restore");
    }

    err = WalkRestoreVersions(pass, resultSet);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Only after the walk are the lists of link targets and stubs complete.
    err = RestoreCollectedItems(pass, viewName, result);
    if (err.IsError()) return err.Push(IDX_HERE);

    if (handler != nullptr) (void)handler->FlushAll();  // what it could not send, Finalize's answer tells
    watch.stop();
    if (m_logger.getDebugLevel() > -1) {
        m_logger.Debug(caller,
                       "Time taken to gather all versions for restore is [%f], Number of qualified versions "
                       "[%lu/%lu]",
                       watch.seconds(), static_cast<unsigned long>(pass.qualifiedCount),
                       static_cast<unsigned long>(pass.processedCount));
    }
    // Its error becomes the answer of the whole restore, even though all versions went through.
    err = processor.Finalize();
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

// Fills the pass from the request alone, without the index. It also writes to two objects outside
// the pass, the result processor and the version filters, so it has to run before either is used.
void IdxFSApp::ReadRestoreOptions(RestorePass& pass) {
    BrowseRequest& request = pass.request;
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    pass.volumeRestore = options.get(BrowseOptions::kVolume) != 0;
    pass.skipFirstVersion = options.get(BrowseOptions::kOption89) != 0;
    const BrowseAdvancedConfig::CRef advanced = request.get(BrowseRequest::kAdvancedConfig);
    bool fullBrowse = false;
    // Both levels are asked for before the setting is read. A request without the advanced
    // settings leaves fullBrowse false.
    if (request.has(BrowseRequest::kAdvancedConfig) && advanced.has(BrowseAdvancedConfig::kAdvancedSettings)) {
        const BrowseAdvancedSettings::CRef settings = advanced.get(BrowseAdvancedConfig::kAdvancedSettings);
        fullBrowse = settings.has(BrowseAdvancedSettings::kFullBrowseRestoreVector) &&
                     settings.get(BrowseAdvancedSettings::kFullBrowseRestoreVector) != 0;
    }
    // Set in both cases, so the processor does not depend on its own default.
    pass.processor.setRestoreVectorWithFullBrowse(fullBrowse);

    const databrowse::IndexTarget::CRef target =
        request.get(BrowseRequest::kTarget).get(databrowse::IndexTargetInfo::kIndexTarget);
    const uint64_t jobId = static_cast<uint64_t>(target.get(databrowse::IndexTarget::kJob));
    bool followOption4 = false;
    bool followOption3 = false;
    (void)SchedularInterfaceNet::GetTaskOptionBoolean(jobId, KESK_TASK_OPTION_FOLLOW_SYMLINKS_4, followOption4,
                                                      nullptr);  // an unknown option reads false
    (void)SchedularInterfaceNet::GetTaskOptionBoolean(jobId, KESK_TASK_OPTION_FOLLOW_SYMLINKS_3, followOption3,
                                                      nullptr);
    // Either of the two task options is enough. When neither can be read, symbolic links are
    // restored as links and their targets are not looked up.
    pass.followSymlinks = followOption4 || followOption3;
    pass.stubData =
        CExtendedOptions(target.get(databrowse::IndexTarget::kExtendedOptions)).getOptionAsUInt(kNoStubRestore) != 0;

    // A restore level of 1 decides it alone; with any other level, or none, kNonRecursive does. So
    // level 2 with kNonRecursive 0 gives false, and no level with kNonRecursive 1 gives true.
    pass.nonRecursive = (options.has(BrowseOptions::kRestoreLevel) && options.get(BrowseOptions::kRestoreLevel) == 1) ||
                        options.get(BrowseOptions::kNonRecursive) != 0;
    // A folder restored alone may be a fake version: its own archive file is corrected later.
    pass.filters.skipFakeVersions = !pass.nonRecursive;
    // Holds for both kinds of restore, unlike the fake versions above.
    pass.filters.skipPseudoVersions = true;
}

// Offers the matched versions to a row of stages and calls RestoreVersion for those that pass them
// all. The stages are locals holding references into the pass, so both have to stay alive until
// Walk returns.
KeskError IdxFSApp::WalkRestoreVersions(RestorePass& pass, ResultSet& matched) {
    const char* caller = m_logger.CallerName(__PRETTY_FUNCTION__);
    // Sized by the view's node count and shared by the stages that ask for, hold and take a place.
    // It is new for each walk, so no place taken in an earlier restore counts.
    NVersionFilter itemFilter(static_cast<uint32_t>(pass.view->GetNumNodes()), pass.state.perItemVersions);
    AppVersionRules rules(*this);
    QuitCheck<FSView, VersionTableCursor> quit(QuitRule(rules, 1));
    NewestVersionStages stages(rules, pass.filters, itemFilter, &pass.state.criteriaValues, pass.access.get());
    // The item's newest valid version decides it, even when it may not be shown: it is qualified
    // before the criteria, and holds its place when refused.
    QualifiedVersion qualifiedHoldingPlace(rules, pass.filters, pass.access.get(), &itemFilter);
    PassOverFirstVersion passOverFirst;
    // The versions processed are those found invalid and those restored: validity is asked before
    // the place, so that the invalid versions of nodes whose place is taken count too. Progress is
    // told after each.
    EachFate<FSView, VersionTableCursor> progress([&](VersionTableCursor&, const WalkFate& fate) {
        if (fate.verdict == WalkVerdict::kPassedOver) return;
        ++pass.processedCount;
        // Whole periods since the walk began. With a period of 10 seconds, a version handled at
        // second 9 gives 0 and sends nothing, and one at second 10 gives 1 and sends. If the next
        // is handled at second 35 it gives 3: one message, and tick 2 is not made up for.
        const time_t tick = (Utils::Clock::Now() - pass.start) / kProgressPeriodSeconds;
        if (tick == pass.lastTick) return;
        if (m_logger.getDebugLevel() > 4) {
            m_logger.Debug(caller, "Sending Progress message, numItemsProcessed [%d]",
                           static_cast<int>(pass.processedCount));
        }
        if (pass.handler != nullptr) (void)pass.handler->SendProgressResponse();  // a lost one only delays the next
        pass.lastTick = tick;
    });
    // The order carries the rules. The first version is passed over after the criteria, so it is
    // one that would otherwise have been restored, and before takePlace, so it uses up no place.
    // Without that option the entry is null.
    VersionWalk walk(m_logger, {&quit, &stages.valid, &stages.onePlace, &qualifiedHoldingPlace, &stages.matches,
                                pass.skipFirstVersion ? &passOverFirst : nullptr, &stages.takePlace, &progress});
    // Every node's versions newest first: the per-item rules keep the first versions of each node met.
    VersionTableIterator iterator;
    iterator.SetNewestFirst(true);
    KeskError err = walk.Walk(pass.view, iterator, &matched, [&](VersionTableCursor& version) {
        KeskError restored = RestoreVersion(pass, version);
        if (restored.IsError()) return restored.Push(IDX_HERE);
        // Reached only when the version was restored without error; a failed one is pushed to the
        // walk above.
        ++pass.qualifiedCount;
        return KeskError();
    });
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

// Notes what the version leaves for later, forms its item and hands it to the processor. A link or
// a stub is still restored as an item of its own here; only its target or its data waits for
// RestoreCollectedItems.
KeskError IdxFSApp::RestoreVersion(RestorePass& pass, VersionTableCursor& version) {
    // Read before the snap optimizer gets the cursor, so the folder test further down uses the
    // flags of the version the walk offered.
    const uint32_t flags = version.GetFlags();
    if ((flags & kSymbolicLink) != 0 && pass.followSymlinks) CollectSymlinkTarget(pass.view, version, pass.symlinkTargets);
    if ((flags & kStub) != 0 && pass.stubData) {
        KeskError err = CollectStubData(pass, version);
        if (err.IsError()) return err.Push(IDX_HERE);
    }

    BrowseData item;
    KeskError err = pass.volumeRestore ? FormVolumeItem(pass, version, item) : FormVersionItem(pass, version, item);
    // Asked before the general error test, because this one error must not end the restore. The
    // version is logged and left out, and the success returned lets the walk go on.
    if (FXErrorUtil::GetErrNo(err) == kSnapOptimizerLostVersion) {
        m_logger.DebugLvl(-1, m_logger.CallerName(__PRETTY_FUNCTION__), "Version skipped: %s", err.GetText().c_str());
        return KeskError();
    }
    if (err.IsError()) return err.Push(IDX_HERE);

    if (pass.nonRecursive) {
        // Looked up only now, since the snap optimizer may have pointed the version at a
        // snapshot's archive file while the item was formed. In that case the folder goes out as a
        // single item below.
        std::unique_ptr<ArchiveFileTableCursor> afile = FindAfile(pass.view, version.GetAfileId());
        if (!afile->IsOK()) return AfileMissing(IDX_HERE, version.GetAfileId());
        // A folder restored alone stands for its own history, not for this one version.
        if ((flags & kFolder) != 0 && !IsSnapshot(*afile)) {
            // The item formed above is dropped here. This call gets the formatter and the
            // processor, and ProcessResult below is not reached, so the folder isn't sent twice.
            err = AddVersionsForNonRecursiveRestore(pass.view, version.GetNodeId(), pass.formatter.get(),
                                                    pass.processor, pass.filters, *pass.access);
            return err.IsError() ? err.Push(IDX_HERE) : err;
        }
    }
    err = pass.processor.ProcessResult(item);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

// Points the version at a snapshot if it can, forms the item, then deals with the extents of a
// container file. The optimizer comes first because the formatter reads the cursor that it may
// change.
KeskError IdxFSApp::FormVersionItem(RestorePass& pass, VersionTableCursor& version, BrowseData& item) {
    if (pass.snapOptimizer) {
        KeskError err = ApplySnapOptimizer(pass.view, version, pass.filters, pass.mountPointAfiles);
        // The cursor may name another version: its item would restore that one's data.
        if (FXErrorUtil::GetErrNo(err) == kSnapOptimizerLostVersion) return err.Push(IDX_HERE);
        // Without the snapshot the version is restored from its own archive file.
        if (err.IsError() && m_logger.getDebugLevel() > -2) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__), "Error [%s] while applying snap optimizer",
                           err.GetText().c_str());
        }
    }
    KeskError err = pass.formatter->FormResponseItem(pass.view, version, item);
    if (err.IsError()) return err.Push(IDX_HERE);
    // Only container files have extents to qualify; for everything else the item is finished.
    if ((version.GetFlags() & kContainer) == 0) return KeskError();
    bool extentsSent = false;
    // Hands the extents to the processor ahead of the item itself, and reports through extentsSent
    // whether there were any.
    err = QualifyExtentsForContainerFile(pass.view, version, pass.request, pass.filters, extentsSent, pass.handler,
                                         pass.extentMap, 0, &pass.processor, nullptr, "0");
    if (err.IsError()) return err.Push(IDX_HERE);
    if (extentsSent) {
        KeskRef<BrowseDataAdvanced> advanced = item.edit(BrowseData::kAdvanced);
        // Added to the flags the formatter has set, not written over them.
        advanced.set(BrowseDataAdvanced::kRestoreFlags,
                     advanced.get(BrowseDataAdvanced::kRestoreFlags) | kRestoreContainerExtentsSent);
    }
    return KeskError();
}

// Sends the volume's extents first and forms the item afterwards, because the item carries their
// count and their component id.
KeskError IdxFSApp::FormVolumeItem(RestorePass& pass, VersionTableCursor& version, BrowseData& item) {
    std::unique_ptr<ArchiveFileTableCursor> afile = FindAfile(pass.view, version.GetAfileId());
    if (!afile->IsOK()) return AfileMissing(IDX_HERE, version.GetAfileId());
    // For a snapshot these stay as they are, and the item is formed with a count of 0 and an empty
    // component id.
    uint32_t extentCount = 0;
    std::string componentId;
    // A snapshot holds the volume itself: there are no extents to send for it.
    if (!IsSnapshot(*afile)) {
        std::string path;
        // The extents are looked up by path, so a directory node without one ends the restore.
        if (!pass.view->GetPathForDir(version.GetNodeId(), path)) {
            return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get path of Directory Node [%d]",
                                           static_cast<int>(version.GetNodeId()));
        }
        KeskError err = RestoreExtentsForVolume(path, pass.request, pass.filters, pass.handler, &pass.processor,
                                                extentCount, componentId, 0, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    // The pass holds the formatter by its general type, and FormVolRestoreResponseItem is called
    // on the restore formatter. The cast gives null when the request got another kind, which ends
    // the restore.
    auto* formatter = dynamic_cast<FSAppRestoreResponseFormatter*>(pass.formatter.get());
    if (formatter == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Failed to get restore formatter");
    KeskError err = formatter->FormVolRestoreResponseItem(pass.view, version, extentCount, componentId, item);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

// Remembers where a stub's data can be found, and makes sure the filters for that later search
// exist. Nothing is restored here.
KeskError IdxFSApp::CollectStubData(RestorePass& pass, VersionTableCursor& version) {
    StubTable* stubs = pass.view->GetStubTable();
    std::unique_ptr<StubTableCursor> stub = stubs->NewCursor();
    stubs->Search(*stub, StubTable::kByVersion, {version.GetVersionId()}, kCompareExact);
    // The guid is built from a bare pointer with no length, so the size is checked first. A stub
    // with no row, or with a guid of another size, is not listed and causes no error.
    if (stub->IsOK() && stub->GetDataGuid().size() == BinGuidStr_t::kSize) {
        StubDataVersionGuid data;
        data.parentNodeId = version.GetParentId();
        data.nameId = version.GetNameId();
        data.dataGuid = BinGuidStr_t(stub->GetDataGuid().data());
        data.largeFile = stub->GetStubType() == kStubLargeFile;
        pass.stubDataVersions.push_back(data);
    }
    // The filters depend on the view and the time bound, which are the same for the whole pass, so
    // the first stub fills them for all. This happens even if that stub was not listed.
    if (pass.stubFiltersFilled) return KeskError();
    pass.stubFiltersFilled = true;
    KeskError err = FillStubDataFilters(pass.view->GetCommonView(), pass.toTime, pass.stubFilters);
    return err.IsError() ? err.Push(IDX_HERE) : err;
}

// Runs the three follow-up searches one after the other, each only when there is something for it
// to do. The first error returns at once and leaves the later ones undone.
KeskError IdxFSApp::RestoreCollectedItems(RestorePass& pass, std::string& viewName, QueryResult& result) {
    KeskError err;
    if (!pass.symlinkTargets.empty()) {
        err = RestoreSymLinks(pass.view, pass.state, pass.request, pass.handler, pass.formatter.get(), pass.processor,
                              pass.symlinkTargets);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    if (!pass.stubDataVersions.empty()) {
        err = RestoreStubs(pass.view, pass.request, pass.handler, pass.formatter.get(), pass.stubDataVersions,
                           pass.stubFilters, pass.extentMap, &pass.processor, nullptr);
        if (err.IsError()) return err.Push(IDX_HERE);
        // Asked again because RestoreStubs works on this same list. Only if entries remain are
        // other components searched, with the same filters and extent map.
        if (!pass.stubDataVersions.empty()) {
            err = RestoreStubsFromOtherComponentsForLargeFiles(pass.view, pass.request, pass.handler,
                                                               pass.formatter.get(), pass.stubDataVersions,
                                                               pass.stubFilters, pass.extentMap, &pass.processor,
                                                               nullptr);
            if (err.IsError()) return err.Push(IDX_HERE);
        }
    }
    std::set<std::string> missing = result.GetMissingPaths();
    // Both conditions are needed: in any other view, paths the query did not find are passed over
    // here without an error.
    if (IsLinkView(viewName) && !missing.empty()) {
        if (m_logger.getDebugLevel() > -1) {
            m_logger.Debug(m_logger.CallerName(__PRETTY_FUNCTION__),
                           "Probably looking for BrowseViewLinks as the viewId is [%s]", viewName.c_str());
        }
        err = CheckAndResolveBrowseViewLinks(missing, pass.request, pass.handler, pass.view, pass.cache,
                                             &pass.processor);
        if (err.IsError()) return err.Push(IDX_HERE);
    }
    return KeskError();
}

}  // namespace I2
