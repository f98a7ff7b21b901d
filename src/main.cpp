#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <string>

// Minimal entry point: serves /health until the server spine replaces it.
int main() {
  const char* addr_env = std::getenv("ZELTO_LISTEN_ADDR");
  std::string addr = addr_env && *addr_env ? addr_env : "127.0.0.1:8990";
  auto colon = addr.rfind(':');
  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true,\"id\":\"zelto\",\"version\":\"0.3.0\"}\n", "application/json");
  });
  std::cerr << "zelto v0.3.0 listening on " << addr << "\n";
  if (!server.listen(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)))) {
    std::cerr << "zelto: listen " << addr << ": failed\n";
    return 1;
  }
  return 0;
}
