// The console's HTTP layer: cpp-httplib on 127.0.0.1, kept out of the
// handlers' files because its header is slow to compile.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ui/server.h"

namespace korvane::ui {

// One file of the page compiled into the program: "index.html" is served
// at "/", every other file at "/" + its name.
struct PageFile {
  std::string_view name;
  std::string_view bytes;
};
std::span<const PageFile> PageFiles();

struct Server::Http {
  // Binds 127.0.0.1:port, or a port the system picks when that fails
  // (logged). Errors: "listen tcp 127.0.0.1:0: ...".
  static Result<std::unique_ptr<Http>> Listen(Server& server, int port);
  virtual ~Http() = default;

  // The bound address, e.g. "127.0.0.1:8420".
  virtual std::string address() const = 0;
  // Serves on a thread of its own until Shutdown.
  virtual void Serve() = 0;
  // Stops accepting, lets running requests finish, and joins.
  virtual void Shutdown() = 0;
};

}  // namespace korvane::ui
