#include "net/http_client.h"

#include "core/strings.h"

namespace korvane::net {

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

}  // namespace korvane::net
