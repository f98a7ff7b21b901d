/*
 * Splits and joins host:port strings, with brackets around IPv6 hosts, and tests literal addresses
 * for loopback with inet_pton.
 */
#include "net/host_port.h"

#include <arpa/inet.h>

#include <cstring>

namespace zelto::net {

std::optional<HostPort> SplitHostPort(std::string_view a) {
  // The last colon always separates the port, so an unbracketed host may contain no colon of its
  // own.
  const auto last = a.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The closing bracket must sit right before the last colon.
    if (close + 1 != last) return std::nullopt;
    // For "[::1]:80", close is 4 and last is 5, giving host "::1" and port "80".
    host = a.substr(1, close - 1);
  } else {
    host = a.substr(0, last);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::string_view port = a.substr(last + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

bool IsLoopbackIP(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Bytes 12 to 15 of ::ffff:a.b.c.d hold the IPv4 address, so byte 12 is its first octet.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace zelto::net
