#include "indexdb/FSViewSearch.h"

#include <fnmatch.h>

#include <cstdlib>
#include <vector>

#include "indexdb/FSView.h"
#include "indexdb/QueryParser.h"
#include "indexdb/ResultSet.h"

namespace I2 {

namespace {

// 16 bytes from 32 hex digits; dashes and braces around them are ignored. Empty when malformed.
std::string GuidBytes(const std::string& text) {
    std::string hex;
    for (char c : text) {
        if (c == '-' || c == '{' || c == '}') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
        hex += c;
    }
    if (hex.size() != 32) return std::string();
    std::string bytes;
    for (size_t i = 0; i < 32; i += 2) bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return bytes;
}

bool ParseNumber(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

enum class TermKind { kParent, kPath, kAncestor, kObjectGuid, kObjectGuidAncestor, kVersionGuid,
                      kVersionGuidAncestor, kVersionGuidParent, kAfile, kMountPoint, kFileName, kHasExtent,
                      kBlockLevelMetadata, kUnknown };

TermKind KindOf(const std::string& field) {
    static const struct {
        const char* name;
        TermKind kind;
    } kFields[] = {
        {"l_parent", TermKind::kParent}, {"parent", TermKind::kParent}, {"l_path", TermKind::kPath},
        {"path", TermKind::kPath}, {"l_ancestor", TermKind::kAncestor}, {"ancestor", TermKind::kAncestor},
        {"object_guid", TermKind::kObjectGuid}, {"object_guid_ancestor", TermKind::kObjectGuidAncestor},
        {"version_guid", TermKind::kVersionGuid}, {"version_guid_ancestor", TermKind::kVersionGuidAncestor},
        {"version_guid_parent", TermKind::kVersionGuidParent}, {"afile", TermKind::kAfile},
        {"mountpoint", TermKind::kMountPoint}, {"filename", TermKind::kFileName},
        {"hasExtent", TermKind::kHasExtent}, {"bl_metadata_file", TermKind::kBlockLevelMetadata},
    };
    for (const auto& entry : kFields) {
        if (field == entry.name) return entry.kind;
    }
    return TermKind::kUnknown;
}

constexpr uint32_t kBlockLevelMetadataFlag = 1u << 31;

}  // namespace

KeskError FSViewSearch::Evaluate(const QExpression* expression, ResultSet& result, IProgressCallback* progress) {
    if (expression == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "NULL parameter passed");
    if (m_view == nullptr || !m_view->IsOpen()) return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "View is not open");
    m_progress = progress;
    m_missingPaths.clear();
    try {
        ResultSet matches;
        KeskError err = EvaluateNode(expression, matches);
        if (err.IsError()) return err.Push(IDX_HERE);
        result.Union(matches);
    } catch (const std::exception& e) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Query evaluation failed: %s", e.what());
    }
    return KeskError();
}

KeskError FSViewSearch::EvaluateNode(const QExpression* expression, ResultSet& result) {
    if (m_progress != nullptr && !m_progress->Callback()) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1003, "Query evaluation stopped");
    }
    if (auto term = dynamic_cast<const QTermExpression*>(expression)) return EvaluateTerm(*term, result);
    auto chain = dynamic_cast<const QChainExpression*>(expression);
    if (chain == nullptr) return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown query expression");
    KeskError err = EvaluateNode(chain->GetFirst(), result);
    if (err.IsError()) return err.Push(IDX_HERE);
    for (const QChainExpression::Link& link : chain->GetLinks()) {
        ResultSet operand;
        err = EvaluateNode(link.operand.get(), operand);
        if (err.IsError()) return err.Push(IDX_HERE);
        switch (link.op) {
            case QOperator::kAnd: result.Intersect(operand); break;
            case QOperator::kOr: result.Union(operand); break;
            case QOperator::kAndNotIn: result.Subtract(operand); break;
        }
    }
    return KeskError();
}

void FSViewSearch::AddVersionsOfNode(uint32_t node, ResultSet& result) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    versions->Search(*cursor, VersionTable::kByNodeOrderBy, {node}, kCompareNextUp);
    for (; cursor->IsOK() && cursor->GetNodeId() == node; (*cursor)++) result.Add(cursor->GetVersionId());
}

void FSViewSearch::AddVersionsWithParent(uint32_t parent, ResultSet& result) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    versions->Search(*cursor, VersionTable::kByParent, {parent}, kCompareExact);
    for (; cursor->IsOK() && cursor->GetParentId() == parent; (*cursor)++) result.Add(cursor->GetVersionId());
}

void FSViewSearch::AddVersionsBelow(uint32_t folder, ResultSet& result) {
    DirectoryTable* directories = m_view->GetDirectoryTable();
    std::vector<uint32_t> pending{folder};
    while (!pending.empty()) {
        uint32_t current = pending.back();
        pending.pop_back();
        AddVersionsWithParent(current, result);
        auto cursor = directories->NewCursor();
        directories->Search(*cursor, DirectoryTable::kByParent, {current}, kCompareExact);
        for (; cursor->IsOK() && cursor->GetParentId() == current; (*cursor)++) {
            if (cursor->GetNodeId() != current) pending.push_back(cursor->GetNodeId());
        }
    }
}

uint32_t FSViewSearch::NodeOfVersionGuid(const std::string& guidText) {
    std::string guid = GuidBytes(guidText);
    if (guid.empty()) return 0;
    VersionTableCursor* cursor = m_view->GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
    return cursor->IsOK() ? cursor->GetNodeId() : 0;
}

KeskError FSViewSearch::AddFileNameMatches(const std::string& pattern, ResultSet& result) {
    VersionTable* versions = m_view->GetVersionTable();
    auto cursor = versions->NewCursor();
    versions->Scan(*cursor);
    if (pattern == "*") {
        for (; cursor->IsOK(); (*cursor)++) result.Add(cursor->GetVersionId());
        return KeskError();
    }
    NodeTable* nodes = m_view->GetNodeTable();
    const int flags = m_view->GetIsCaseSensitive() ? 0 : FNM_CASEFOLD;
    for (; cursor->IsOK(); (*cursor)++) {
        NodeTableCursor* node = nodes->SearchByNodeId(cursor->GetNodeId(), kCompareExact);
        if (node->IsOK() && fnmatch(pattern.c_str(), node->GetName().c_str(), flags) == 0) {
            result.Add(cursor->GetVersionId());
        }
    }
    return KeskError();
}

KeskError FSViewSearch::EvaluateTerm(const QTermExpression& term, ResultSet& result) {
    const TermKind kind = KindOf(term.GetField());
    const std::vector<std::string>& values = term.GetValue().items;
    VersionTable* versions = m_view->GetVersionTable();
    for (const std::string& value : values) {
        uint64_t number = 0;
        switch (kind) {
            case TermKind::kParent:
            case TermKind::kPath:
            case TermKind::kAncestor: {
                const std::string path = m_view->NormalizePath(value);
                uint32_t node = kind == TermKind::kPath ? m_view->PathExists(path) : m_view->DirectoryExists(path);
                if (node == 0) {
                    m_missingPaths.insert(value);
                    break;
                }
                if (kind == TermKind::kPath) AddVersionsOfNode(node, result);
                if (kind == TermKind::kParent) AddVersionsWithParent(node, result);
                if (kind == TermKind::kAncestor) AddVersionsBelow(node, result);
                break;
            }
            case TermKind::kObjectGuid:
            case TermKind::kObjectGuidAncestor: {
                std::string guid = GuidBytes(value);
                uint32_t node = guid.empty() ? 0 : m_view->NodeExists(guid.data());
                if (node == 0) break;
                if (kind == TermKind::kObjectGuid) AddVersionsOfNode(node, result);
                else AddVersionsBelow(node, result);
                break;
            }
            case TermKind::kVersionGuid: {
                std::string guid = GuidBytes(value);
                if (guid.empty()) break;
                VersionTableCursor* cursor = versions->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
                if (cursor->IsOK()) result.Add(cursor->GetVersionId());
                break;
            }
            case TermKind::kVersionGuidAncestor:
            case TermKind::kVersionGuidParent: {
                uint32_t node = NodeOfVersionGuid(value);
                if (node == 0) break;
                if (kind == TermKind::kVersionGuidAncestor) AddVersionsBelow(node, result);
                else AddVersionsWithParent(node, result);
                break;
            }
            case TermKind::kAfile:
            case TermKind::kHasExtent:
            case TermKind::kBlockLevelMetadata: {
                if (!ParseNumber(value, number) || number > 0xFFFFFFFFull) {
                    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Field [%s] wants a 32-bit number, not [%s]",
                                                   term.GetField().c_str(), value.c_str());
                }
                auto cursor = versions->NewCursor();
                int order = kind == TermKind::kAfile ? VersionTable::kByAfile : VersionTable::kByBirthImage;
                versions->Search(*cursor, order, {number}, kCompareExact);
                FSExtentTable* extents = m_view->GetFSExtentTable();
                for (; cursor->IsOK(); (*cursor)++) {
                    uint64_t key = kind == TermKind::kAfile ? cursor->GetAfileId() : cursor->GetBirthImage();
                    if (key != number) break;
                    if (kind == TermKind::kBlockLevelMetadata && !(cursor->GetFlags() & kBlockLevelMetadataFlag)) continue;
                    if (kind == TermKind::kHasExtent &&
                        !extents->SearchByVersionIdBackupTime(cursor->GetVersionId(), 0, kCompareFirstPart)->IsOK()) {
                        continue;
                    }
                    result.Add(cursor->GetVersionId());
                }
                break;
            }
            case TermKind::kMountPoint:
                break;
            case TermKind::kFileName: {
                KeskError err = AddFileNameMatches(value, result);
                if (err.IsError()) return err.Push(IDX_HERE);
                break;
            }
            case TermKind::kUnknown:
                return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown query field [%s]", term.GetField().c_str());
        }
    }
    if (kind == TermKind::kUnknown) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Unknown query field [%s]", term.GetField().c_str());
    }
    return KeskError();
}

}  // namespace I2
