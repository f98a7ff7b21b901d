// Serving one file from disk the way browsers expect: content type from the file
// extension, Last-Modified and ETag with conditional requests (304), and single
// byte ranges (206/416). Stateless; thread-safe.
#pragma once

#include <string>

#include "net/handler.h"

namespace zelto::server {

// Serves the regular file at `path`, or the plain 404 when there is none.
void ServeFile(const net::Request& req, net::Response& res, const std::string& path);

// The content type for a file name ("application/octet-stream" when unknown).
std::string ContentTypeFor(const std::string& path);

}  // namespace zelto::server
