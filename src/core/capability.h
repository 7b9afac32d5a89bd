#pragma once

#include "util/error.h"

#include <functional>
#include <string>
#include <variant>

namespace nimbrel {

// One capability call from an app page, as the bridge hands it to a capability's handler once
// the token, window, origin and permission checks have passed.
struct CapabilityCall {
    std::string app_id;
    // "main" or "overlay:" + name.
    std::string window_label;
    // The page's request id; a capability that answers later keeps it for its reply.
    std::string request_id;
    // The request's `args` (an empty object when the page sent none).
    Json args;
};

// A handler's outcome that says "the reply comes later": the handler kept app id, label and
// request id and delivers the reply itself (from a `CapabilityReply` shell event).
struct AnswersLater {
    // The handler writes the call's "bridge.call" record itself when the call ends, as it would
    // read had the call run in place (file calls run on a worker); no pending record then.
    bool audits_itself { false };
};

// An answer value, a capability error, or the promise of a later reply.
using CapabilityOutcome = std::variant<Json, Error, AnswersLater>;

// Runs on the main thread, one call at a time, and must not block: slow work goes to a worker
// that posts a `CapabilityReply`. A handler may take `args` away (a file write hands tens of
// megabytes to its worker) only when it answers later and audits itself.
using CapabilityHandler = std::function<CapabilityOutcome(CapabilityCall&)>;

// Whether a handler (of a capability or a panel command) may run inside the web view's callback
// that delivered the page's message. A handler marked `yes` opens no dialog and no nested loop,
// and closes or replaces no window or web view, so the shell may run it there when nothing else
// waits in the loop's queue: a message that takes its turn in the queue costs one more pass of the
// loop, a large share of a small call's round trip. Handlers are `no` unless marked.
enum class CallbackSafe : bool { no, yes };

// Turns a Result into an outcome, for handlers written in terms of Result<Json>.
inline CapabilityOutcome outcome_of(Result<Json> result)
{
    if (result) {
        return std::move(*result);
    }
    return std::move(result.error());
}

}
