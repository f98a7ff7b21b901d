/*
 * Writes console messages to standard error; the waiting variant reads one line from standard
 * input only when standard input is a terminal.
 */
#include "platform/message.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace zelto::platform {

void ShowMessage(std::string_view title, std::string_view message) {
  std::cerr << title << ": " << message << std::endl;
}

void ShowMessageAndWait(std::string_view title, std::string_view message) {
  ShowMessage(title, message);
  std::cerr << "Press Enter to close..." << std::endl;
  if (!isatty(STDIN_FILENO)) return;
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace zelto::platform
