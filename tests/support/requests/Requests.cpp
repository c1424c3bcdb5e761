#include "requests/Requests.h"

#include "messages/MessageRegistry.h"

namespace IdxTest {

namespace {

constexpr uint32_t kRequestClass = 0x644c8485;
constexpr uint32_t kDatabaseInfoClass = 0x646c08e9;
constexpr uint32_t kIndexDbInfoClass = 0x6411dd7e;

// Browse option numbers that choose an operation.
constexpr uint32_t kFindOption = 24;
constexpr uint32_t kViewPathTranslationOption = 36;

// Operation codes of the request.
constexpr int64_t kOpBrowse = 0;
constexpr int64_t kOpFind = 1;
constexpr int64_t kOpAllVersions = 2;
constexpr int64_t kOpListMedia = 3;
constexpr int64_t kOpStop = 5;

}  // namespace

Indexing::IdxPlaybackRequest* NewPlaybackRequest(const std::string& path, const KeskMessageBase& stream,
                                                 int64_t type) {
    auto* request = new Indexing::IdxPlaybackRequest();
    constexpr uint32_t kReq = Indexing::IdxPlaybackRequest::kClassHash;
    request->setint64(1, 1, type, kReq, 0x28dad6);
    request->setstring(2, 2, path, kReq, 0xdd3325);
    request->setObjectAccessor(3, 6, stream, kReq, 0xc4684e);
    return request;
}

Indexing::IdxPlaybackRequest* NewPlaybackRequest(const std::string& db, const std::string& stream,
                                                 const std::string& logPath, int64_t type) {
    Indexing::StreamInfo info;
    constexpr uint32_t kStream = Indexing::StreamInfo::kClassHash;
    info.setint64(1, 1, 5, kStream, 0x9a9b8);
    info.setint64(4, 4, 1, kStream, 0xad84fb);
    info.setstring(6, 9, kRequestBackupSet, kStream, 0xe8cdc9);
    info.setstring(8, 14, stream, kStream, 0xbf78bb);
    KeskMessageBase& dbInfo = info.getObjectAccessor(true, true, 7, 13, 101, 0, kStream, 0x2c764c);
    dbInfo.setstring(1, 1, db, IdxMetadata::IdxDbInfo::kClassHash, 0x74597c);
    dbInfo.setstring(2, 5, "v1", IdxMetadata::IdxDbInfo::kClassHash, 0xb81ac0);
    dbInfo.setstring(3, 9, "c1", IdxMetadata::IdxDbInfo::kClassHash, 0xa582d8);
    return NewPlaybackRequest(logPath, info, type);
}

RequestBuilder::RequestBuilder(const std::string& backupSet, const std::string& dbName) {
    Database(backupSet, dbName);
}

RequestBuilder RequestBuilder::Browse(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpBrowse).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::Find(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpBrowse).Option(kFindOption, 1).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::AllVersions(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpAllVersions).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::FindByGuid(const std::string& guid) {
    RequestBuilder builder;
    builder.OpType(kOpFind).GuidPath(guid);
    return builder;
}

RequestBuilder RequestBuilder::Restore(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpFind).RestoreMarker(1).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::ListMedia(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpListMedia).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::PathTranslation(const std::string& path) {
    RequestBuilder builder;
    builder.OpType(kOpBrowse).Option(kViewPathTranslationOption, 1).Path(path);
    return builder;
}

RequestBuilder RequestBuilder::Stop() {
    RequestBuilder builder;
    builder.OpType(kOpStop);
    return builder;
}

RequestBuilder& RequestBuilder::Option(uint32_t index, int64_t value) {
    KeskMessageBase& options = m_request.getObjectAccessor(true, true, 7, 7, 100, 4, kRequestClass, 0x86869e);
    const KeskFieldInfo* field = options.getClassInfo()->FieldByIndex(index);
    options.setint64(field->number, index, value, 0x64841894, field->hash);
    return *this;
}

RequestBuilder& RequestBuilder::Times(int64_t from, int64_t to) {
    KeskMessageBase& range = m_request.getObjectAccessor(true, true, 6, 6, 100, 64, kRequestClass, 0x6fae70);
    range.setint64(1, 1, to, 0x64509ae6, 0x361fe8);
    range.setint64(2, 2, from, 0x64509ae6, 0xcff997);
    return *this;
}

RequestBuilder& RequestBuilder::OpType(int64_t type) {
    m_request.setint64(1, 1, type, kRequestClass, 0xbc38bb);
    return *this;
}

RequestBuilder& RequestBuilder::Subclient(const std::string& guidText, int64_t cycleTime, int64_t subclientId) {
    KeskMessageBase& item = DbInfo().getlistobject(5, 11, true, kIndexDbInfoClass, 0xf1ce3a).add();
    item.setstring(1, 1, guidText, 0x64e90d39, 0xa78c4a);
    item.setint64(4, 7, cycleTime, 0x64e90d39, 0x8ee300);
    item.setint64(5, 5, subclientId, 0x64e90d39, 0x8b7f1c);
    return *this;
}

RequestBuilder& RequestBuilder::Job(int64_t jobId, int64_t orbinId) {
    KeskMessageBase& job = Advanced()
                               .getObjectAccessor(true, true, 3, 6, 100, 61, 0x6479e812, 0xa755d5)
                               .getObjectAccessor(true, true, 3, 3, 100, 901, 0x6460234e, 0x18236e);
    job.setint64(1, 1, jobId, 0x64ff1b4e, 0x9a9b8);
    job.setint64(3, 3, orbinId, 0x64ff1b4e, 0xabf829);
    return *this;
}

RequestBuilder& RequestBuilder::RestoreMarker(int64_t value) {
    Target().getObjectAccessor(true, true, 3, 3, 100, 84, 0x641baabe, 0xcfee87).setint64(4, 4, value, 0x64d585fd,
                                                                                        0x111e80);
    return *this;
}

RequestBuilder& RequestBuilder::Query(int64_t kind, const std::string& name, std::vector<int64_t> criterionIds) {
    KeskMessageBase& query = m_request.getlistobject(12, 12, true, kRequestClass, 0xbd766).add();
    query.setint64(1, 1, kind, 0x64ac28a8, 0x368f3a);
    query.setstring(2, 2, name, 0x64ac28a8, 0x15d77a);
    for (int64_t id : criterionIds) {
        query.getlistobject(8, 11, true, 0x64ac28a8, 0xb4ad36)
            .add()
            .getObjectAccessor(true, true, 1, 1, 100, 113, 0x6434437f, 0x59df5f)
            .setint64(1, 1, id, 0x641b5731, 0xcea0fa);
    }
    return *this;
}

RequestBuilder& RequestBuilder::Path(const std::string& path) {
    m_request.getlistobject(4, 4, true, kRequestClass, 0x5820ee).add().setstring(1, 1, path, 0x640305ef, 0x346425);
    return *this;
}

RequestBuilder& RequestBuilder::GuidPath(const std::string& guid) {
    KeskMessageBase& path = m_request.getlistobject(4, 4, true, kRequestClass, 0x5820ee).add();
    path.setstring(1, 1, "", 0x640305ef, 0x346425);
    path.getObjectAccessor(true, true, 2, 5, 100, 2, 0x640305ef, 0xafda0b).setstring(1, 1, guid, 0x646d4539, 0x8e1548);
    return *this;
}

RequestBuilder& RequestBuilder::Database(const std::string& backupSet, const std::string& name) {
    DbInfo().setstring(2, 2, backupSet, kIndexDbInfoClass, 0xb0b209);
    DbInfo().getObjectAccessor(true, true, 3, 6, 100, 87, kIndexDbInfoClass, 0x2c764c)
        .setstring(1, 1, name, kDatabaseInfoClass, 0x74597c);
    return *this;
}

RequestBuilder& RequestBuilder::View(const std::string& view, const std::string& component) {
    KeskMessageBase& db = DbInfo().getObjectAccessor(true, true, 3, 6, 100, 87, kIndexDbInfoClass, 0x2c764c);
    db.setstring(2, 5, view, kDatabaseInfoClass, 0xb81ac0);
    db.setstring(3, 9, component, kDatabaseInfoClass, 0xa582d8);
    return *this;
}

RequestBuilder& RequestBuilder::UserAccess(const std::string& sids) {
    Target().setstring(12, 24, sids, 0x641baabe, 0xc6f834);
    return *this;
}

RequestBuilder& RequestBuilder::StrictAcl(int64_t value) {
    Advanced().setint64(24, 24, value, 0x6479e812, 0xdad533);
    return *this;
}

KeskMessageBase& RequestBuilder::Advanced() {
    return m_request.getObjectAccessor(true, true, 11, 11, 100, 63, kRequestClass, 0x19066b);
}

KeskMessageBase& RequestBuilder::Target() {
    return m_request.getObjectAccessor(true, true, 18, 21, 100, 91, kRequestClass, 0xa3b61e)
        .getObjectAccessor(true, true, 2, 2, 100, 89, 0x64366dfe, 0x50569e);
}

KeskMessageBase& RequestBuilder::DbInfo() {
    return Target().getObjectAccessor(true, true, 2, 2, 100, 88, 0x641baabe, 0x13a4f7);
}

}  // namespace IdxTest
