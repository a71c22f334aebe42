// The peer of the key service's named pipe: the client's token, as Windows
// gives it to the pipe's server.
#include "service/http/local_peer.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kelbra::service::http {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string utf8_of(const wchar_t* text, DWORD size) {
  if (size == 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

struct Account {
  std::string name;
  std::string domain;
};

std::optional<Account> account_of(PSID sid) {
  DWORD name_size = 0, domain_size = 0;
  SID_NAME_USE use{};
  ::LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use);
  if (name_size == 0) return std::nullopt;
  std::vector<wchar_t> name(name_size), domain(std::max<DWORD>(domain_size, 1));
  if (!::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size, &use))
    return std::nullopt;
  return Account{utf8_of(name.data(), name_size), utf8_of(domain.data(), domain_size)};
}

std::vector<unsigned char> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> out(size);
  if (size == 0 || !::GetTokenInformation(token, what, out.data(), size, &size)) out.clear();
  return out;
}

// The client's own token while the server impersonates it; else (a client
// that forbids impersonation) its process's token.
Handle client_token(HANDLE pipe) {
  HANDLE token = nullptr;
  if (::ImpersonateNamedPipeClient(pipe)) {
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // A server thread left as another user must not serve anyone else.
    if (!::RevertToSelf()) std::abort();
    if (opened) return Handle(token);
  }
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &pid)) return nullptr;
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return nullptr;
  return Handle(token);
}

}  // namespace

std::optional<LocalPeer> local_peer_of(void* pipe) {
  const Handle token = client_token(pipe);
  if (!token) return std::nullopt;
  const auto user = token_information(token.get(), TokenUser);
  if (user.empty()) return std::nullopt;
  // A user the system cannot name is nobody the configuration can map.
  const auto account = account_of(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  if (!account) return std::nullopt;
  LocalPeer peer;
  peer.user = account->name;
  // Each group by its name and by DOMAIN\name, so that local_roles may name either.
  const auto groups = token_information(token.get(), TokenGroups);
  if (groups.empty()) return peer;
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = list->Groups[i];
    // A group the token holds for deny only, or has disabled, gives no rights.
    if (!(g.Attributes & SE_GROUP_ENABLED) || (g.Attributes & (SE_GROUP_USE_FOR_DENY_ONLY | SE_GROUP_LOGON_ID)))
      continue;
    const auto group = account_of(g.Sid);
    if (!group) continue;
    for (const std::string& name :
         {group->name, group->domain.empty() ? std::string() : group->domain + "\\" + group->name})
      if (!name.empty() && std::ranges::find(peer.groups, name) == peer.groups.end()) peer.groups.push_back(name);
  }
  return peer;
}

}  // namespace kelbra::service::http
