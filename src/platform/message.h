// Messages for the person at the console. This platform has no desktop dependency, so
// a "message box" is text on standard error.
#pragma once

#include <string_view>

namespace zelto::platform {

// Writes "<title>: <message>" to standard error.
void ShowMessage(std::string_view title, std::string_view message);

// Shows the message, then "Press Enter to close..." and waits for a line on standard
// input when it is a terminal. Without a terminal (a service, a pipe, /dev/null) it
// returns at once, so an unattended start never hangs.
void ShowMessageAndWait(std::string_view title, std::string_view message);

}  // namespace zelto::platform
