// The peer of the local socket on POSIX systems (local_peer_windows.cpp: the named pipe's).
#include "service/http/local_peer.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace kelbra::service::http {

namespace {

bool peer_ids(int socket, uid_t& uid, gid_t& gid) {
#ifdef __linux__
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  uid = cred.uid;
  gid = cred.gid;
  return true;
#else
  return ::getpeereid(socket, &uid, &gid) == 0;
#endif
}

std::vector<char> lookup_buffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buffer = lookup_buffer();
  group g{};
  group* found = nullptr;
  for (int tries = 0; tries < 8; ++tries) {
    const int e = ::getgrgid_r(gid, &g, buffer.data(), buffer.size(), &found);
    if (e != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return std::nullopt;
  return std::string(found->gr_name);
}

}  // namespace

std::optional<LocalPeer> local_peer_of(int socket) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (!peer_ids(socket, uid, gid)) return std::nullopt;
  std::vector<char> buffer = lookup_buffer();
  passwd pw{};
  passwd* found = nullptr;
  for (int tries = 0; tries < 8; ++tries) {
    const int e = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    if (e != ERANGE) break;
    buffer.resize(buffer.size() * 2);
  }
  // A user the system cannot name is nobody the configuration can map.
  if (!found) return std::nullopt;
  LocalPeer peer;
  peer.user = found->pw_name;
  if (const auto primary = group_name(gid)) peer.groups.push_back(*primary);
  // Only a list the system filled counts: a group read from an unfilled
  // buffer could give someone a role they do not have.
  std::vector<gid_t> ids(64);
  bool listed = false;
  for (int tries = 0; tries < 8 && !listed; ++tries) {
    int count = static_cast<int>(ids.size());
    listed = ::getgrouplist(found->pw_name, found->pw_gid, ids.data(), &count) >= 0;
    ids.resize(listed || static_cast<std::size_t>(count) > ids.size() ? static_cast<std::size_t>(count)
                                                                      : ids.size() * 2);
  }
  if (!listed) ids.clear();
  for (const gid_t id : ids)
    if (const auto name = group_name(id); name && std::ranges::find(peer.groups, *name) == peer.groups.end())
      peer.groups.push_back(*name);
  return peer;
}

}  // namespace kelbra::service::http
