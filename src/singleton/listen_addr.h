// The address this copy listens on, and the address a browser uses to reach it.
//
// Settings: ZELTO_LISTEN_ADDR ("host:port" or a bare port; default 127.0.0.1:8990)
// and ZELTO_BIND_LAN (1, true, yes: listen on every IPv4 interface). Both are read at
// each call. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelto::singleton {

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:8990";

bool BindLanEnabled();

// "host:port" to bind; "[v6]:port" for IPv6 hosts. A wildcard host stays on the
// loopback address unless ZELTO_BIND_LAN is on.
std::string ListenAddr();

// "http://host:port" for a listen address; wildcard and empty hosts become 127.0.0.1.
std::string BrowserBaseURL(std::string_view address);

// The text after the last ":" (the whole address when there is none).
std::string PortFromAddr(std::string_view address);

}  // namespace zelto::singleton
