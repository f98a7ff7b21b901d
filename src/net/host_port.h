// Host and port of a network address, split and joined the way addresses are written
// in settings and request headers: "host:port", "[v6]:port".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelto::net {

struct HostPort {
  std::string host;
  std::string port;  // may be empty ("localhost:")
};

// Splits "host:port", "[host]:port" or ":port". Fails (nullopt) without a port
// separator, with more than one colon outside brackets, or with stray brackets.
std::optional<HostPort> SplitHostPort(std::string_view address);

// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// True when `ip` is a literal IPv4 or IPv6 address on the loopback network
// (127.0.0.0/8, ::1, or ::ffff:127.x.y.z). Host names are not resolved: false.
bool IsLoopbackIP(std::string_view ip);

}  // namespace zelto::net
