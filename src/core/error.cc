/*
 * Builds wrapped errors and searches their cause chains for a kind.
 */
#include "core/error.h"

namespace korvane {

Error Error::Wrapped(std::string text, Error cause, const Sentinel* kind) {
  Error err(std::move(text));
  err.kind_ = kind;
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

bool Is(const Error& err, const Sentinel& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Compares addresses, so sentinels with equal text remain different kinds.
    if (e->kind() == &target) return true;
  }
  return false;
}

}  // namespace korvane
