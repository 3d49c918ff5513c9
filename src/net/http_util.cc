#include <strings.h>

#include "net/http_client.h"

namespace korvane::net {

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        strncasecmp(k.data(), name.data(), name.size()) == 0) {
      return v;
    }
  }
  return {};
}

}  // namespace korvane::net
