// Opening the user's browser on our page once the server answers.
//
// ZELTO_NO_BROWSER: the browser opens only when it is empty, 0, no, off or false.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "util/cancel.h"

namespace zelto::singleton {

bool ShouldOpenBrowser();

// Starts the desktop's URL opener (xdg-open, then $BROWSER) without waiting for it.
// Failures are only logged.
void OpenBrowserAt(std::string_view url, const std::function<void(const std::string&)>& log);

// After the bind: waits up to 15 seconds for our /health, then opens the page. Owns its
// thread; destroying it stops the wait and joins.
class BrowserOpener {
 public:
  BrowserOpener(std::string address, std::function<void(const std::string&)> log);
  ~BrowserOpener();
  BrowserOpener(const BrowserOpener&) = delete;
  BrowserOpener& operator=(const BrowserOpener&) = delete;

 private:
  CancelToken cancel_;
  std::thread thread_;
};

}  // namespace zelto::singleton
