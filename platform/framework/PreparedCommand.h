// What the preparation of a command (ActionLogReader::SetCommandPreparation) works out ahead of
// the command's play, on the reader's thread, and keeps beside the command in its batch: the
// digests an item's add would otherwise compute on the one playing thread, the bytes of the
// version GUID text it carries, and the binary form of its metadata. Each value is kept with every
// input it was made from, and is offered to the playing thread for exactly those inputs
// (OfferPathDigest, OfferVersionGuidDigest; the metadata form to the add of the one command it was
// made from, of the same path and version GUID): a command changed since it was prepared, a setting
// the player sees otherwise, or a row the store writes otherwise, each is worked out as before.
// Plain values; the reader fills a record, then the caller reads it.
#pragma once

#include <string>

#include "base/KeskMD5.h"
#include "indexdb/VersionRowGuids.h"

namespace I2 {

struct PreparedCommand {
    // The MD5 of path (folded to lower case when pathFolded): the object GUID of an item's path,
    // the path as fixed under pathDelimiter.
    bool hasPathDigest = false;
    bool pathFolded = false;
    char pathDelimiter = 0;
    std::string path;
    KeskMD5::Digest pathDigest{};
    // The same of the path of the folder the item lies in, folded alike; prepared only where the
    // folder is not the one the item prepared before on the same thread lies in (the player hashed
    // that one already, or was offered it).
    bool hasFolderDigest = false;
    std::string folder;
    KeskMD5::Digest folderDigest{};
    // The folder and name the item's path splits into under pathDelimiter (Utils::SplitParentBaseName).
    bool hasPathSplit = false;
    std::string pathParent;
    std::string pathBase;
    // The GUID a version of the item derives when its row stores what the item carries.
    bool hasVersionGuid = false;
    VersionGuidOfObject versionOf;
    KeskMD5::Digest versionGuid{};
    // The version GUID text the item carries, its 16 bytes (empty: no GUID) and its trox prefix.
    bool hasVersionGuidBytes = false;
    bool versionGuidTrox = false;
    std::string versionGuidText;
    std::string versionGuidBytes;
    // The binary form of the item's metadata as it was read (empty: none, or nothing in it),
    // without the bytes of its security record when securityAt is not npos: the player rewrites
    // that record (its SIDs become the index's ACL ids) and puts its bytes at securityAt.
    bool hasMetadataBytes = false;
    size_t securityAt = std::string::npos;
    std::string metadataBytes;

    // Nothing prepared; the texts keep their room.
    void Clear() {
        hasPathDigest = false;
        hasFolderDigest = false;
        hasPathSplit = false;
        hasVersionGuid = false;
        hasVersionGuidBytes = false;
        hasMetadataBytes = false;
    }
};

}  // namespace I2
