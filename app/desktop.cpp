/*
 * Opens a URL in the desktop's browser: through `open` on macOS, through `xdg-open` elsewhere.
 */
#include "app/desktop.h"

#include "common/process.h"

namespace vellumark {

namespace {

bool on_macos() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

}  // namespace

void open_in_browser(const std::string& url) {
  run_process({on_macos() ? "open" : "xdg-open", url});
}

}  // namespace vellumark
