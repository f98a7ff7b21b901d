/*
 * Resolves a program name against PATH, then starts it through a short-lived /bin/sh that puts it
 * in the background and exits, so the caller waits only for that shell. LaunchDetached checks for
 * the executable before spawning, so a missing program fails with a message and nothing is
 * started. BrowserFromEnvironment only reads and trims the $BROWSER setting and launches nothing.
 */
#include "platform/launch.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include "util/env.h"

extern char** environ;

namespace zelto::platform {

namespace {

// A name containing a slash is checked as given, with no PATH search; otherwise the PATH entries
// are tried in order and the first executable match wins.
std::string FindOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : "";
  }
  const std::optional<std::string> path = env::Lookup("PATH");
  // Without PATH, a fixed default list of directories is searched.
  std::istringstream dirs(path ? *path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, as in "a::b", stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

Status LaunchDetached(const std::string& program, const std::vector<std::string>& args) {
  const std::string resolved = FindOnPath(program);
  if (resolved.empty()) {
    return Error("exec: \"" + program + "\": executable file not found in $PATH");
  }
  // A short-lived shell starts the program in the background and exits at once, so
  // the program is adopted by init and nobody has to reap it. Program and arguments
  // travel as positional parameters: the shell never parses their text.
  std::vector<std::string> argv_text = {"sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &",
                                        resolved};
  // The caller's arguments follow the resolved program, so the program becomes $0 and the
  // arguments become $1, $2 and so on, which the quoted "$@" expands without word splitting.
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers in argv point into argv_text's strings, so argv_text must stay alive until
  // posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Error("start " + program + ": " + std::strerror(rc));
  int status = 0;
  // Waits only for the short-lived shell and retries when a signal interrupts waitpid; the
  // program's own exit is never observed.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error("start " + program + ": " + std::strerror(errno));
  }
  // A failed or nonzero shell exit means the background start failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error("start " + program + ": the launcher failed");
  }
  return Status::Ok();
}

std::string BrowserFromEnvironment() {
  std::string first = env::Get("BROWSER");
  // Keeps the text before the first colon, then trims spaces at both ends, so " firefox :chrome"
  // gives "firefox".
  first = first.substr(0, first.find(':'));
  while (!first.empty() && first.back() == ' ') first.pop_back();
  while (!first.empty() && first.front() == ' ') first.erase(first.begin());
  return first;
}

}  // namespace zelto::platform
