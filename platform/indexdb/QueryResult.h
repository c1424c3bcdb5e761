// The outcome of one query evaluation: the result set that receives the matching version ids
// (borrowed, never owned) and the paths the query named that the view lacks.
// Thread rules: none shared.
#pragma once

#include <set>
#include <string>

namespace I2 {

class ResultSet;

class QueryResult {
public:
    // REQUIRES: result outlives this object.
    explicit QueryResult(ResultSet* result) : m_resultSet(result) {}

    ResultSet* GetResultSet() const { return m_resultSet; }
    // REQUIRES: result outlives this object.
    void SetResultSet(ResultSet* result) { m_resultSet = result; }
    const std::set<std::string>& GetMissingPaths() const { return m_missingPaths; }
    void SetMissingPaths(const std::set<std::string>& paths) { m_missingPaths = paths; }

private:
    ResultSet* m_resultSet;
    std::set<std::string> m_missingPaths;
};

}  // namespace I2
