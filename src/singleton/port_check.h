// What holds our port before we bind it, and taking over from an older copy.
//
// Start-up asks HandlePortBeforeStart() once, on the main thread: a free port means
// start; a copy of this program means take it over when this build is newer, else
// hand the user to it; another program means tell the user and stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/cancel.h"

namespace zelto::singleton {

using LogFn = std::function<void(const std::string&)>;

struct PortBusy {
  bool holding_zelto = false;
  std::string pid;  // may be empty
  std::string process_name;
};

// A trial listen on `address`, closed at once.
bool PortFree(std::string_view address);

// GET base/health within 2 seconds answers 200 with ok true and an id that is empty or
// "zelto".
bool IsZeltoServing(std::string_view base_url);

// Polls IsZeltoServing every 120 ms until it holds or `limit` passes (or `cancel`).
bool WaitUntilZeltoHealth(std::string_view base_url, std::chrono::milliseconds limit,
                          const CancelToken& cancel = CancelToken());

// nullopt when the port is free.
std::optional<PortBusy> CheckPortBeforeListen(std::string_view address);

// "unknown program" for an empty pid; the process's name, or "PID <pid>".
std::string ProcessNameForPID(std::string_view pid);

// Asks the copy at `page_url` to stop when it runs an older build of this very
// executable (same path, or moved aside as zelto.old), then waits up to 8 seconds for
// the port to become free. True when it did.
bool ReplaceIfStale(std::string_view page_url, std::string_view address);

// The message shown when another program holds the port.
std::string PortTakenMessage(std::string_view address, const PortBusy& busy);

// Whether this copy goes on starting (start-up exits with status 0 otherwise).
bool HandlePortBeforeStart(std::string_view address, const LogFn& log);

}  // namespace zelto::singleton
