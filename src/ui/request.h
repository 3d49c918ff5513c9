// One request to the console and its answer, as the handlers see them:
// plain records, so that the handlers know nothing of the HTTP library.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace korvane {
class JsonWriter;
}  // namespace korvane

namespace korvane::ui {

struct Request {
  std::string method;
  std::string path;  // Without the query.
  // Query parameters, percent-decoded, in the order given.
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Ends when the server stops while the request is running.
  Context ctx = Context::Background();

  // The first value of a query parameter, or empty text.
  std::string Query(std::string_view name) const;
  // The first header of that name (any case), or empty text.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The one way handlers answer in JSON: the body is the object that `write`
// writes between its braces, followed by a line end.
Reply writeJSON(int status, const std::function<void(JsonWriter&)>& write);
// A JSON error: {"message": text}.
Reply jsonError(int status, std::string_view message);
// A plain-text answer: the text followed by a line end.
Reply plainText(int status, std::string_view text);
Reply methodNotAllowed();

}  // namespace korvane::ui
