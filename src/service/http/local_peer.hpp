// Who connected to the key service's local socket, as the system vouches for
// it (not on Windows, whose tool drives the encoder itself).
#pragma once

#include <optional>

#include "service/http/message.hpp"

namespace kelbra::service::http {

// The user (and their groups) of the process at the other end of a connected
// local socket; nothing when the system does not say.
std::optional<LocalPeer> local_peer_of(int socket);

}  // namespace kelbra::service::http
