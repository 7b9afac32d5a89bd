// What the calls queued on an app's file worker take as granted: revocations since the worker
// began, and nothing while the store cannot be read.

#include "capability/grant_watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

using Ids = std::set<std::string, std::less<>>;

TEST(GrantWatch, RevokedGrantsAndFailedLooksHoldNothing)
{
    struct Step {
        std::string what;
        std::optional<Ids> look;
        // Whether "a", "b" and "c" hold afterwards.
        std::vector<bool> holds;
    };
    std::vector<Step> const steps {
        { "first look", Ids { "a", "b" }, { true, true, true } },
        { "b revoked", Ids { "a" }, { true, false, true } },
        { "store unreadable", std::nullopt, { false, false, false } },
        { "readable again, c added", Ids { "a", "c" }, { true, false, true } },
        { "a revoked while unreadable", std::nullopt, { false, false, false } },
        { "after the failed look", Ids { "c" }, { false, false, true } },
        // A grant gone stays gone for the worker, even if one with its id comes back.
        { "b back", Ids { "b", "c" }, { false, false, true } },
    };
    GrantWatch watch;
    for (auto const& step : steps) {
        watch.update(step.look);
        EXPECT_EQ(watch.unknown(), !step.look.has_value()) << step.what;
        std::vector<bool> holds;
        for (auto const* id : { "a", "b", "c" }) {
            holds.push_back(watch.holds(id));
        }
        EXPECT_EQ(holds, step.holds) << step.what;
    }
}

}
}
