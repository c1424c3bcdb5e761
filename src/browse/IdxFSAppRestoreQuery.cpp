// The restore query: the items a request selects (paths, object GUIDs or version GUIDs) and the
// paths it excludes, as one query-language text in the browse state; and the request prepared
// for a restore (no aggregates, every data query's page opened to the whole result).
#include "base/IdxUtils.h"
#include "browse/QueryConverters.h"
#include "core/IdxFSApp.h"
#include "messages/BrowseEnums.h"
#include "messages/MessageClasses.h"
#include "results/BrowseInfo.h"

namespace I2 {

namespace {

using databrowse::BrowseOptions;
using databrowse::BrowseRequest;

constexpr int64_t kPathTypePath = 0;
constexpr int64_t kPathTypeObjectGuid = 1;
constexpr int64_t kPathTypeVersionGuid = 2;
constexpr int64_t kWholeResult = 0xFFFFFFFF;
const std::string kSystemState = "\\[System State]";
const std::string kSystemStateBcd = "\\[System State BCD]";

// The stored form of a path, with a lone '\' root doubled.
std::string RootDoubled(std::string path) {
    if (path == "\\") path += "\\";
    return path;
}

// The selected items, joined by ",". Paths are cut at the last wildcard marker ("everything
// below"); GUIDs are escaped like paths, so that an entry is always read back as one value.
std::string SelectedItems(BrowseRequest& request, char delimiter) {
    const std::string marker = delimiter == '/' ? "**/*" : "**\\*";
    std::string list;
    bool first = true;
    for (databrowse::BrowsePath::CRef entry : request.get(BrowseRequest::kPaths)) {
        std::string item = entry.get(databrowse::BrowsePath::kPath);
        if (request.get(BrowseRequest::kPathType) == kPathTypePath) {
            item = Utils::FixPath(item, delimiter);
            const size_t cut = item.rfind(marker);
            if (cut != std::string::npos) item = Utils::FixPath(item.substr(0, cut), delimiter);
            item = RootDoubled(item);
        }
        if (!first) list += ",";
        first = false;
        list += Utils::EscapePath(item, toEscapeItems);
    }
    return list;
}

std::string ExcludedItems(BrowseRequest& request, char delimiter) {
    std::string list;
    bool first = true;
    for (databrowse::BrowsePath::CRef entry : request.get(BrowseRequest::kExcludedPaths)) {
        const std::string item = RootDoubled(Utils::FixPath(entry.get(databrowse::BrowsePath::kPath), delimiter));
        if (!first) list += ",";
        first = false;
        // The boot configuration goes with the system state it belongs to.
        if (item == kSystemState) list += Utils::EscapePath(kSystemStateBcd, toEscapeItems) + ",";
        list += Utils::EscapePath(item, toEscapeItems);
    }
    return list;
}

// Option set: present and non-zero.
bool IsSet(BrowseOptions::CRef options, const KeskIntField<BrowseOptions>& option) {
    return options.has(option) && options.get(option) != 0;
}

}  // namespace

void IdxFSApp::FormRestoreQuery(browse_info_t& state, databrowse::BrowseRequest& request, bool plainFields) {
    const char delimiter = getDelimiter();
    const std::string items = SelectedItems(request, delimiter);
    const BrowseOptions::CRef options = request.get(BrowseRequest::kOptions);
    const int64_t pathType = request.get(BrowseRequest::kPathType);
    const bool exact = options.get(BrowseOptions::kViewPathTranslation) != 0 ||
                       request.get(BrowseRequest::kOpType) == databrowse::BROWSE_OPCODE_TRANSLATE_LONG_PATHS ||
                       IsSet(options, BrowseOptions::kVolume) || IsSet(options, BrowseOptions::kNonRecursive) ||
                       IsSet(options, BrowseOptions::kFind);
    const std::string list = "{" + items + "}";
    std::string query;
    if (pathType == kPathTypeVersionGuid) {
        query = exact ? "( version_guid:" + list + ") "
                      : "( version_guid_ancestor:" + list + " OR version_guid:" + list + ") ";
    } else if (pathType == kPathTypeObjectGuid) {
        query = exact ? "( object_guid:" + list + ") " : "( object_guid_ancestor:" + list + " OR object_guid:" + list + ") ";
    } else if (exact) {
        query = "( l_path:" + list + ") ";
    } else if (options.get(BrowseOptions::kOption73) != 0 && options.get(BrowseOptions::kOption5) != 0) {
        query = "( ancestor:" + list + " ) ";
    } else if (!plainFields) {
        query = "( l_ancestor:" + list + " OR l_path:" + list + ") ";
    } else {
        query = "( ancestor:" + list + " OR path:" + list + ") ";
    }

    const auto excluded = request.get(BrowseRequest::kExcludedPaths);
    if (!excluded.empty()) {
        const std::string x = "{" + ExcludedItems(request, delimiter) + "}";
        query += plainFields ? " AND_NOTIN (ancestor:" + x + " OR path:" + x + ")"
                             : " AND_NOTIN (l_ancestor:" + x + " OR l_path:" + x + " OR path:" + x + ")";
    }
    if (!state.queryText.empty()) query += " AND " + state.queryText;
    state.queryText = query;
    if (m_logger.getDebugLevel() > 2) {
        m_logger.DebugLvl(2, m_logger.CallerName(__PRETTY_FUNCTION__), "Restore Query [%s]", state.queryText.c_str());
    }
}

void IdxFSApp::PrepareQueryForRestore(databrowse::BrowseRequest& request) {
    auto queries = request.edit(BrowseRequest::kQueries);
    for (size_t at = 0; at < queries.size();) {
        auto query = queries[at];
        const int64_t kind = query.get(databrowse::Query::kKind);
        if (kind == databrowse::QUERY_KIND_AGGREGATE) {
            queries.erase(at);
            continue;
        }
        if (kind == databrowse::QUERY_KIND_DATA) {
            auto paging = query.edit(databrowse::Query::kDataParam).edit(databrowse::DataParam::kPaging);
            paging.set(databrowse::BrowsePaging::kStart, 0);
            paging.set(databrowse::BrowsePaging::kCount, kWholeResult);
        }
        ++at;
    }
}

}  // namespace I2
