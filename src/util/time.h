#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace nimbrel {

// Milliseconds since the Unix epoch (UTC); 0 when the clock reads before the epoch.
std::int64_t now_ms();

// A source of `now_ms` values, replaceable in tests.
using Clock = std::function<std::int64_t()>;

struct CivilDate {
    int year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian UTC date of a millisecond time (rounding down to the day).
CivilDate utc_date(std::int64_t ms);

}
