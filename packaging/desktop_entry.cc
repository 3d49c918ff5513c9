// korvane_desktop_entry PROGRAM FOLDER: writes into FOLDER the desktop entry
// for "zendrik://" links that the connector installed as PROGRAM registers
// for itself at run time, and prints the file's path. The install step runs
// it, so that the packaged entry and the one the connector writes are made
// by the same code. Used by the build only; never installed.
#include <cstdio>
#include <filesystem>

#include "app/handoff.h"
#include "core/file_util.h"
#include "platform/url_scheme.h"

namespace korvane {
namespace {

int Main(int argc, char** argv) {
  if (argc != 3 || !std::filesystem::path(argv[1]).is_absolute()) {
    fprintf(stderr, "usage: %s /ABSOLUTE/PATH/OF/korvane FOLDER\n",
            argc > 0 ? argv[0] : "korvane_desktop_entry");
    return 2;
  }
  const platform::URLSchemeHandler handler = app::deepLinkHandler(argv[1], {});
  const std::filesystem::path path =
      std::filesystem::path(argv[2]) /
      platform::URLSchemeDesktopFileName(handler.scheme);
  if (Status s =
          WriteFileAtomic(path, platform::URLSchemeDesktopEntry(handler));
      !s) {
    fprintf(stderr, "korvane_desktop_entry: %s\n", s.error().text().c_str());
    return 1;
  }
  printf("%s\n", path.c_str());
  return 0;
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) { return korvane::Main(argc, argv); }
