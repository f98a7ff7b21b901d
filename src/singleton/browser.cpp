/*
 * Decides from ZELTO_NO_BROWSER whether to open a browser, and opens a URL through xdg-open with
 * $BROWSER as a fallback. BrowserOpener starts a thread that waits for the server's health check
 * and then opens the page. Its destructor cancels that wait through cancel_ and joins the thread.
 */
#include "singleton/browser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/launch.h"
#include "singleton/listen_addr.h"
#include "singleton/port_check.h"
#include "util/env.h"

namespace zelto::singleton {

namespace {

constexpr std::chrono::seconds kReadyLimit{15};

std::string Trim(std::string_view v) {
  std::string s(v);
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

}  // namespace

bool ShouldOpenBrowser() {
  std::string v = env::GetTrimmed("ZELTO_NO_BROWSER");
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Any other non-empty value, such as "1" or "yes", disables opening.
  return v.empty() || v == "0" || v == "no" || v == "off" || v == "false";
}

void OpenBrowserAt(std::string_view raw_url, const std::function<void(const std::string&)>& log) {
  const std::string url = Trim(raw_url);
  if (url.empty()) return;
  log("opening browser at " + url);
  Status first = platform::LaunchDetached("xdg-open", {url});
  // A successful launch ends here; only a failed one falls back to $BROWSER.
  if (first) return;
  log("zelto: xdg-open failed: " + first.error().message());
  const std::string browser = platform::BrowserFromEnvironment();
  // An unset BROWSER is reported as an error rather than launching an empty command.
  Status second = browser.empty() ? Status(Error("BROWSER is not set"))
                                  : platform::LaunchDetached(browser, {url});
  if (!second) log("zelto: could not open browser: " + second.error().message());
}

BrowserOpener::BrowserOpener(std::string address, std::function<void(const std::string&)> log) {
  // When disabled, no thread starts, so thread_ is not joinable and the destructor only cancels.
  if (!ShouldOpenBrowser()) return;
  thread_ = std::thread([this, address = std::move(address), log = std::move(log)] {
    const std::string base = BrowserBaseURL(address);
    const std::string url = base + "/";
    if (!WaitUntilZeltoHealth(base, kReadyLimit, cancel_)) {
      // A wait ended by the destructor's cancel opens nothing, while a plain timeout still opens
      // the page.
      if (cancel_.Cancelled()) return;
      log("zelto: server did not become ready in time; still opening browser at " + url);
    }
    OpenBrowserAt(url, log);
  });
}

BrowserOpener::~BrowserOpener() {
  // Cancelling first ends the health wait, so the join does not block for up to 15 seconds.
  cancel_.Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zelto::singleton
