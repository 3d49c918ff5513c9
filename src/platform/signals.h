// Binding the process's stop requests to a Context.
#pragma once

#include <functional>
#include <utility>

#include "core/context.h"

namespace korvane::platform {

// A child of `parent` that is cancelled when the process is asked to stop:
// an interrupt (Ctrl+C, Ctrl+Break) or a termination request (SIGTERM,
// console closed, log-off, shut-down). The returned function stops the
// watch and restores the default handling; call it once when done.
// At most one watch may be active at a time.
std::pair<Context, std::function<void()>> NotifyStopContext(
    const Context& parent);

}  // namespace korvane::platform
