/*
 * Reads the system clock as epoch milliseconds and turns such times into UTC calendar dates.
 */
#include "util/time.h"

#include <chrono>

namespace nimbrel {

std::int64_t now_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

CivilDate utc_date(std::int64_t ms)
{
    using namespace std::chrono;
    // floor rounds toward the past, so -1 ms falls on 1969-12-31, not 1970-01-01.
    auto days = floor<std::chrono::days>(sys_time<milliseconds>(milliseconds(ms)));
    year_month_day ymd { days };
    return { static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()) };
}

}
