/*
 * Holds the handlers that let copies of the program query and stop each other. HandleInstance
 * reports this process's pid, executable and start time. HandleShutdown checks ShutdownAllowed,
 * replies, and then asks the process to exit.
 */
#include "singleton/http.h"

#include "singleton/instance.h"
#include "util/log.h"

namespace zelto::singleton {

void HandleInstance(const net::Request&, net::Response& res, net::RequestContext&) {
  res.status = 200;
  res.set_content(InstanceJson(Self()), "application/json");
}

void HandleShutdown(const net::Request& req, net::Response& res, net::RequestContext&) {
  if (!ShutdownAllowed(req.method, req.remote_addr, req.has_header("Origin"),
                       req.get_header_value("X-Zelto-Takeover"), SelfExe())) {
    res.status = 403;
    res.set_content("not allowed\n", "text/plain; charset=utf-8");
    return;
  }
  Logf("zelto: a newer copy is taking over; exiting");
  res.status = 200;
  res.set_content("{\"ok\":true}", "application/json");
  // ExitSoon exits from another thread after a short delay, which leaves time for this reply to be
  // written.
  ExitSoon();
}

}  // namespace zelto::singleton
