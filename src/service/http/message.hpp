// HTTP requests and responses as the API sees them: plain values, so that the
// routes know nothing of the server underneath (only server.cpp has Beast).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/job.hpp"

namespace kelbra::service::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Who is at the other end of the local socket, as the system vouches for it.
struct LocalPeer {
  std::string user;
  std::vector<std::string> groups;  // the user's primary group and every other one
};

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/v1/jobs?state=done"
  Headers headers;     // names in lower case
  std::string body;
  bool from_loopback = false;  // the peer is this computer (127.0.0.0/8, ::1)
  // Set for a request over the local socket: it is admitted as that user,
  // with the role [service] local_roles gives them, and needs no token.
  std::optional<LocalPeer> local_peer = std::nullopt;
  std::string header(std::string_view name) const;  // "" when absent
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;  // JSON (or empty)
};

// A response that waits for a job: the server answers render(job) when the
// job is finished, or render(job as it stands) once wait has passed.
struct Deferred {
  std::uint64_t job = 0;
  std::chrono::milliseconds wait{0};
  std::function<Response(const JobSnapshot&)> render;
};

using Outcome = std::variant<Response, Deferred>;

}  // namespace kelbra::service::http
