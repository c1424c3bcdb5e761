#include "browse/QueryConverters.h"

#include <strings.h>

#include "base/IdxUtils.h"
#include "core/VersionFilters.h"
#include "messages/MessageClasses.h"

namespace I2 {

namespace {

using databrowse::FilteredBrowseCriteriaValue;

// The value texts of a criterion, each split at " OR " (a browse-view link joins its filter names
// so); empty alternatives are dropped.
std::vector<std::string> Alternatives(const std::vector<std::string>& values) {
    static const std::string kOr = " OR ";
    std::vector<std::string> out;
    for (const std::string& value : values) {
        size_t start = 0;
        for (;;) {
            const size_t at = value.find(kOr, start);
            const std::string part = value.substr(start, at == std::string::npos ? std::string::npos : at - start);
            if (!part.empty()) out.push_back(part);
            if (at == std::string::npos) break;
            start = at + kOr.size();
        }
    }
    return out;
}

std::string Quoted(const std::string& value) { return "\"" + Utils::EscapePath(value, toEscapeItems) + "\""; }

// Terms joined by " OR ", in parentheses when there are several.
std::string AnyOf(const std::vector<std::string>& terms) {
    if (terms.size() == 1) return terms.front();
    std::string text = "(";
    for (size_t i = 0; i < terms.size(); ++i) text += (i ? " OR " : "") + terms[i];
    return text + ")";
}

// Every item but those the terms select.
std::string NoneOf(const std::vector<std::string>& terms) { return "(filename:* AND_NOTIN " + AnyOf(terms) + ")"; }

KeskError Refuse(const FilteredBrowseCriteriaValue& value, const char* why) {
    return FXErrorUtil::ErrorErrNo(IDX_HERE, 22, "Cannot convert criterion [%lld] with operator [%lld]: %s",
                                   static_cast<long long>(value.get(FilteredBrowseCriteriaValue::kField)),
                                   static_cast<long long>(value.get(FilteredBrowseCriteriaValue::kDataOperator)), why);
}

// Name patterns; an extension is the pattern "*.<extension>".
KeskError NameTerm(const FilteredBrowseCriteriaValue& value, bool extension, std::string& term) {
    std::vector<std::string> terms;
    for (std::string pattern : Alternatives(value.get(FilteredBrowseCriteriaValue::kValues))) {
        if (extension) pattern = "*." + (pattern[0] == '.' ? pattern.substr(1) : pattern);
        terms.push_back("filename:" + Quoted(pattern));
    }
    if (terms.empty()) return Refuse(value, "no value");
    switch (value.get(FilteredBrowseCriteriaValue::kDataOperator)) {
    case 0:  // a browse-view link's filter names come without an operator
    case CriterionOperator::kAnyOf:
    case CriterionOperator::kIs:
        term = AnyOf(terms);
        return KeskError();
    case CriterionOperator::kIsNot:
        term = NoneOf(terms);
        return KeskError();
    default:
        return Refuse(value, "not an operator of names");
    }
}

// A signed decimal number, nothing else.
bool IsDecimal(const std::string& text) {
    size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
    if (at == text.size() || text.size() - at > 18) return false;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return false;
    }
    return true;
}

// A comparison of a number of the version row (field: the language's field of it): operators 1 to 4
// compare with the first value, 5 and 9 ask for one of the values, 10 for none of them. noun names
// the numbers in refusals ("time", "size").
KeskError ComparisonTerm(const FilteredBrowseCriteriaValue& value, const char* field, const std::string& noun,
                         bool mayBeNegative, std::string& term) {
    const std::vector<std::string>& values = value.get(FilteredBrowseCriteriaValue::kValues);
    if (values.empty()) return Refuse(value, "no value");
    for (const std::string& text : values) {
        if (!IsDecimal(text) || (!mayBeNegative && text[0] == '-')) {
            return Refuse(value, ("a " + noun + " is a decimal number").c_str());
        }
    }
    const int64_t op = value.get(FilteredBrowseCriteriaValue::kDataOperator);
    static const char* const kComparisons[] = {nullptr, "<", "<=", ">", ">="};
    if (op >= CriterionOperator::kLess && op <= CriterionOperator::kGreaterOrEqual) {
        term = std::string(field) + ":" + kComparisons[op] + values.front();
        return KeskError();
    }
    std::vector<std::string> terms;
    for (const std::string& text : values) terms.push_back(std::string(field) + ":=" + text);
    if (op == CriterionOperator::kIs || op == CriterionOperator::kAnyOf) {
        term = AnyOf(terms);
        return KeskError();
    }
    if (op == CriterionOperator::kIsNot) {
        term = NoneOf(terms);
        return KeskError();
    }
    return Refuse(value, ("not an operator of " + noun + "s").c_str());
}

// Whether the row test (IdxFSApp::PassesQueryFilters) knows what the criterion asks: a combination
// it would pass over unread is refused instead, so that no criterion is quietly dropped.
KeskError CheckRowCriterion(const FilteredBrowseCriteriaValue& value) {
    const int64_t op = value.get(FilteredBrowseCriteriaValue::kDataOperator);
    const std::vector<std::string>& values = value.get(FilteredBrowseCriteriaValue::kValues);
    const std::string first = values.empty() ? std::string() : values.front();
    auto is = [&first](const char* kind) { return strcasecmp(first.c_str(), kind) == 0; };
    switch (value.get(FilteredBrowseCriteriaValue::kField)) {
    case CriterionId::kStubbed:
        if (op != CriterionOperator::kIs) return Refuse(value, "stubs are asked for with operator 9 only");
        return KeskError();
    case CriterionId::kItemKind:
        if (is("stub") && (op == CriterionOperator::kIs || op == CriterionOperator::kIsNot)) return KeskError();
        if ((is("file") || is("folder") || is("viewlink")) && op == CriterionOperator::kIs) return KeskError();
        return Refuse(value, "an item kind is file, folder or viewlink with operator 9, or stub with 9 or 10");
    case CriterionId::kOrderKey:
        if (!IsDecimal(first) || first[0] == '-') return Refuse(value, "an order key is a decimal number");
        return KeskError();
    case CriterionId::kMetadataPattern:
        return KeskError();
    default:
        return Refuse(value, "no such criterion field");
    }
}

// A yes/no property: operator 10 asks for the items without it, any other for those with it.
std::string PropertyTerm(const FilteredBrowseCriteriaValue& value, const char* field) {
    const bool without = value.get(FilteredBrowseCriteriaValue::kDataOperator) == CriterionOperator::kIsNot;
    return std::string(field) + (without ? ":false" : ":true");
}

}  // namespace

KeskError ConvertWhereClauseToQueryString(std::vector<databrowse::Criteria>& criteria, std::string& query,
                                          std::vector<databrowse::FilteredBrowseCriteriaValue>& rowCriteria,
                                          VersionFilters_t& filters) {
    std::string text = query;
    std::vector<FilteredBrowseCriteriaValue> rows = rowCriteria;
    bool includeFailed = filters.includeFailedFiles;
    for (databrowse::Criteria& criterion : criteria) {
        const FilteredBrowseCriteriaValue value(criterion.get(databrowse::Criteria::kValue));
        // A criterion that names no field says nothing the language could take.
        const int64_t id = value.has(FilteredBrowseCriteriaValue::kField) ? value.get(FilteredBrowseCriteriaValue::kField)
                                                                           : -1;
        std::string term;
        KeskError err;
        switch (id) {
        case CriterionId::kName:
        case CriterionId::kExtension:
            err = NameTerm(value, id == CriterionId::kExtension, term);
            break;
        case CriterionId::kModificationTime:
        case CriterionId::kLastModified:
            err = ComparisonTerm(value, "mtime", "time", true, term);
            break;
        case CriterionId::kSize:
            err = ComparisonTerm(value, "size", "size", false, term);
            break;
        case CriterionId::kDeleted:
        case CriterionId::kDeletedInRange:
            term = PropertyTerm(value, "deleted");
            break;
        case CriterionId::kFailed:
            term = PropertyTerm(value, "failed");
            includeFailed = true;
            break;
        case -1:
            return Refuse(value, "the criterion names no field").Push(IDX_HERE);
        default:
            // What the language cannot say is tested row by row, if the row test knows it.
            err = CheckRowCriterion(value);
            if (err.IsError()) return err.Push(IDX_HERE);
            rows.push_back(value);
            continue;
        }
        if (err.IsError()) return err.Push(IDX_HERE);
        text += (text.empty() ? "" : " AND ") + term;
    }
    query = text;
    rowCriteria = rows;
    filters.includeFailedFiles = includeFailed;
    return KeskError();
}

std::string ConvertAccessInfoToQueryString(const std::string& userAccessInfo) {
    std::string list;
    size_t start = 0;
    while (start <= userAccessInfo.size()) {
        size_t end = userAccessInfo.find(' ', start);
        if (end == std::string::npos) end = userAccessInfo.size();
        const std::string sid = userAccessInfo.substr(start, end - start);
        if (!sid.empty()) list += (list.empty() ? "" : ",") + Utils::EscapePath(sid, toEscapeItems);
        start = end + 1;
    }
    return "access:{" + list + "}";
}

std::string QueryPathTerm(const std::string& path, char separator, bool doubleAnyRootBackslash) {
    std::string fixed = Utils::FixPath(path, separator);
    if (fixed == "\\" && (doubleAnyRootBackslash || separator == '\\')) fixed += "\\";
    return Utils::EscapePath(fixed, toEscapeItems);
}

}  // namespace I2
