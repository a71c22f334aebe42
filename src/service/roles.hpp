// Rights by role: who may make which card. Each role may do what the one
// before it may, and more; every operation a job can name has its least role
// in one table, kOperationRights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/json.hpp"

namespace kelbra::service {

enum class Role : std::uint8_t {
  Clerk,     // room keys, reading a card, the journal, their own jobs
  Manager,   // also staff cards, every client's jobs, opening records
  Engineer,  // also setting and programming cards, initialising, the emulator's controls
  Admin,     // also the rooms table, tokens and the service's settings
};

inline constexpr Role kRoles[] = {Role::Clerk, Role::Manager, Role::Engineer, Role::Admin};

std::string_view name_of(Role role);
std::optional<Role> parse_role(std::string_view name);
inline bool may(Role holder, Role needed) { return holder >= needed; }
// "clerk, manager, engineer or admin", for refusals of a bad role name.
std::string role_names();

// One operation (with, for "issue", one card kind) and the least role that may
// run it. card_kind is empty for an operation that names no card kind.
struct OperationRight {
  std::string_view operation;
  std::string_view card_kind;
  Role least;
};

std::span<const OperationRight> operation_rights();

// The least role for a job's operation and params (the card kind of an
// "issue"), or nothing when the table has no row for it: an operation or
// kind the service does not know, which its own checks refuse.
std::optional<Role> role_needed(std::string_view operation, const Json& params);

// Who asks, as the service checks it: a name for the journal and refusals
// ("clerk1", "fias", "mqtt:pms") and the role it acts with.
struct Principal {
  std::string name;
  Role role = Role::Clerk;
};

// An actor as a refusal names it: "token clerk1" (for "clerk1" and its web
// desk, "web:clerk1"), "MQTT client pms", "the PMS link (FIAS)"; a user of
// this computer on the local socket (local_user), "the user bob".
std::string who_is(std::string_view actor, bool local_user = false);

// "this needs the manager role; token clerk1 is a clerk": the refusal of an
// action a principal's role does not cover. who: "token clerk1", "MQTT client pms".
std::string refusal_of_role(Role needed, std::string_view who, Role holder);

}  // namespace kelbra::service
