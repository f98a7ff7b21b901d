// The process: gather the configuration, open the log and the stores, build the
// router and the HTTP server, serve until told to stop, drain on the way out.
//
// Exit status 0 after a signal-driven shutdown, a normal server end or a start the
// port check declines; 1 after a fatal start-up or server error (logged first).
#pragma once

#include <string>

namespace zelto::app {

int Main();

// Loads the first .env found from the working directory upwards (then beside the
// executable); reports to standard error only, as the log file is not open yet.
void loadEnvFile();

// Opens logs/zelto.log for appending next to standard error. Failures are logged
// and leave standard error as the only output.
void setupLogFile();

// Splits "host:port" / "[v6]:port"; false when there is no usable port.
bool SplitHostPort(const std::string& addr, std::string& host, int& port);

}  // namespace zelto::app
