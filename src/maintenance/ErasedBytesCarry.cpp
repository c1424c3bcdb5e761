/*
 * Carries freed bytes from one attempt of an erase transaction to the next: it reads the kept text
 * for the view, adds its bytes if they belong to the same transaction and the database properties
 * do not yet record that transaction as done, then stores the new sum under the same key.
 */
#include "maintenance/ErasedBytesCarry.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/FSView.h"
#include "indexdb/IndexStore.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

constexpr const char* kErasedBytesKey = "erased bytes of ";

}  // namespace

KeskError CarryErasedBytes(FSView& view, const db_params_t& params, int64_t transactionId, long long& freed) {
    IndexStore& store = *view.GetStore();
    const std::string key = kErasedBytesKey + view.GetViewKey();
    std::string body;
    bool found = false;
    KeskError err = store.GetKeptState(key, body, found);
    if (err.IsError()) return err.Push(IDX_HERE);
    int64_t keptTransaction = 0;
    long long kept = 0;
    long long earlier = 0;
    // "<transaction id> <bytes>"; a body of another form counts as nothing kept.
    if (found && std::sscanf(body.c_str(), "%" SCNd64 " %lld", &keptTransaction, &kept) == 2 &&
        keptTransaction == transactionId) {
        Indexing::DbProps props;
        err = IdxCTreeDbManager::Instance()->ReadDbProps(params, props);
        if (err.IsError()) return err.Push(IDX_HERE);
        if (props.get(Indexing::DbProps::kLastLiveUpdateTransactionId) < transactionId) earlier = kept;
    }
    // With "7 100" kept, transaction 7 and 50 bytes freed now, freed becomes 150 and "7 150" is
    // stored. If the properties already record transaction 7, the 100 is left out and "7 50" is
    // stored.
    freed += earlier;
    err = store.SetKeptState(key, std::to_string(transactionId) + " " + std::to_string(freed));
    if (err.IsError()) return err.Push(IDX_HERE);
    return KeskError();
}

}  // namespace I2
