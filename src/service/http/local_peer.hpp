// Who connected to the key service's local socket (a named pipe on Windows),
// as the system vouches for it.
#pragma once

#include <optional>

#include "service/http/message.hpp"

namespace kelbra::service::http {

// The user (and their groups) at the other end of a connected local socket,
// or of the server's end of a named pipe from which a request has been read;
// nothing when the system does not say.
#ifdef _WIN32
std::optional<LocalPeer> local_peer_of(void* pipe);
#else
std::optional<LocalPeer> local_peer_of(int socket);
#endif

}  // namespace kelbra::service::http
