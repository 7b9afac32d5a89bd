/*
 * Steps a bound statement and passes each row to a reader callback, which must copy what it needs
 * before the next step.
 */
#pragma once

// Helpers shared by the store_*.cpp files: turning a stepped statement into records.

#include "db/database.h"

#include <optional>
#include <vector>

namespace nimbrel::store_rows {

// Steps once, so any further rows are ignored.
template<typename Read> auto one(Statement& statement, Read read) -> Result<std::optional<decltype(read(statement))>>
{
    using Record = decltype(read(statement));
    if (!TRY(statement.step())) {
        return std::optional<Record> {};
    }
    return std::optional<Record> { read(statement) };
}

// A step that fails midway returns the error and drops the records gathered so far.
template<typename Read> auto all(Statement& statement, Read read) -> Result<std::vector<decltype(read(statement))>>
{
    std::vector<decltype(read(statement))> records;
    while (TRY(statement.step())) {
        records.push_back(read(statement));
    }
    return records;
}

// No row at all counts as 0.
inline Result<std::int64_t> count(Statement& statement)
{
    if (!TRY(statement.step())) {
        return std::int64_t { 0 };
    }
    return statement.int64(0);
}

}
