// Builders of the maintenance requests an index server answers, as the management server and the
// log manager send them: data aging, compaction, database validation, the live-update erase, and
// the download-index (export) request of a database. Pure builders; thread-safe. Each returns a
// message on the heap, for a handler that takes ownership.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "requests/Requests.h"

namespace IdxTest {

// The data-aging request of the archive files numbered afileNumbers of one database; with no
// numbers, the form GetAfileNumList fills.
Indexing::AfileTobackupSetGUID* NewDataAgingRequest(const std::string& backupSet, const std::string& dbName,
                                                    int64_t appType, const std::vector<int64_t>& afileNumbers = {});

// The compaction request of one database, run as job jobId for the client clientName.
Indexing::CompactDbReq* NewCompactRequest(const std::string& backupSet, const std::string& dbName, int64_t appType,
                                          int64_t jobId, const std::string& clientName, bool force);

// The validate-database request: operation 0 START, 1 STOP, 2 STATUS, 3 CLEAN.
enum ValidateDbOperation : int64_t { kValidateStart = 0, kValidateStop = 1, kValidateStatus = 2, kValidateClean = 3 };
Indexing::ValidateDbReq* NewValidateDbRequest(const std::string& backupSet, const std::string& dbName, int64_t appType,
                                              int64_t jobId, int64_t operation);

// The live-update erase (update type 0) of paths in one database: the versions older than
// eraseTime go from the backups. transactionId is the log manager's number of the transaction.
Indexing::IdxLiveUpdateReq* NewLiveUpdateEraseRequest(const std::string& backupSet, const std::string& dbName,
                                                      int64_t appType, int64_t transactionId,
                                                      const std::vector<std::string>& paths, int64_t eraseTime);

// The download-index request (operation 10) of one database to the destination folder of the
// management server, asked by the index server clientName, of an index of application type appType.
RequestBuilder DownloadIndexRequest(const std::string& backupSet, const std::string& dbName,
                                    const std::string& destination, const std::string& clientName, int64_t appType);

// What a cloud export needs besides: the transfer (0 HTTP to url with handler, 1 FTP to url),
// the credentials, and the installation, job and client id the uploads are named after.
struct CloudExport {
    int64_t transferType = 0;
    std::string url;
    std::string handler;  // HTTP: the path the uploads go to
    std::string user;
    std::string password;
    std::string orbinId = "1";
    std::string jobId;
    int64_t clientId = 1;
    std::string clientName;
};
void SetCloudExport(RequestBuilder& builder, const CloudExport& cloud);

}  // namespace IdxTest
