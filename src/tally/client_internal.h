// The client's parts that the Tally library shares within itself and
// with its tests: how a failed send is told apart and described.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace korvane::tally {

// Classification of send failures: by the transport's error kinds first,
// then by the words of the error's text.
bool mayResend(std::string_view body);
bool mentionsAny(const Error& err,
                 std::initializer_list<std::string_view> words);
bool connectionLost(const Error& err);
bool connectionRefused(const Error& err);
bool isTimeout(const Error& err);
bool worthRetrying(const Error& err, int attempt_index);

// The user's message for a failed send; wraps `err`. attempts > 1 adds the
// "did not recover" sentence to the dropped-connection message.
Error describeSendFailure(std::string_view endpoint, const Error& err,
                          int attempts);

// Waits d, or returns the context's error as soon as it ends.
Status sleep(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace korvane::tally
