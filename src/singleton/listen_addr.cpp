/*
 * Turns the environment settings into the address to bind and into the address a browser opens.
 * ListenAddr gives a bare port the loopback host, falls back to the default on text it cannot
 * split, and lets BindLanEnabled widen the host. BrowserBaseURL maps wildcard hosts back to
 * loopback and puts brackets around IPv6 hosts.
 */
#include "singleton/listen_addr.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "net/host_port.h"
#include "util/env.h"

namespace zelto::singleton {

namespace {

std::string TrimmedEnv(const char* name) { return env::GetTrimmed(name); }

}  // namespace

bool BindLanEnabled() {
  std::string v = TrimmedEnv("ZELTO_BIND_LAN");
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes";
}

std::string ListenAddr() {
  std::string a = TrimmedEnv("ZELTO_LISTEN_ADDR");
  if (a.empty()) a = std::string(kDefaultListenAddr);
  if (a.find(':') == std::string::npos) a = "127.0.0.1:" + a;
  auto hp = net::SplitHostPort(a);
  // An unsplittable value, or one with an empty port such as "localhost:", drops the whole setting
  // for the default rather than keeping its host.
  if (!hp || hp->port.empty()) return std::string(kDefaultListenAddr);
  std::string host = hp->host;
  // The LAN switch overrides even an explicit host such as 192.168.1.5.
  if (BindLanEnabled()) {
    host = "0.0.0.0";
  } else if (host.empty() || host == "0.0.0.0") {
    host = "127.0.0.1";
  }
  return net::JoinHostPort(host, hp->port);
}

std::string BrowserBaseURL(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return "http://127.0.0.1:8990";
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  const std::string port = hp->port.empty() ? "8990" : hp->port;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

std::string PortFromAddr(std::string_view address) {
  // The last colon is used so that "[::1]:8990" yields "8990".
  const auto colon = address.rfind(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(colon + 1));
}

}  // namespace zelto::singleton
