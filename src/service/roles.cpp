// Roles and the least role of every operation.
#include "service/roles.hpp"

#include <algorithm>

namespace kelbra::service {

namespace {

// Every operation a job can name, with every card kind of "issue". A new
// operation or kind without its row is refused to all but admin, and
// tests/service/roles_test.cpp fails.
constexpr OperationRight kOperationRights[] = {
    {"room_key", "", Role::Clerk},  // new, duplicate, extend, checkout
    {"read_card", "", Role::Clerk},          {"issue", "guest", Role::Clerk},
    {"issue", "check-out", Role::Clerk},     {"issue", "master", Role::Manager},
    {"issue", "building", Role::Manager},    {"issue", "floor", Role::Manager},
    {"issue", "group", Role::Manager},       {"issue", "emergency", Role::Manager},
    {"issue", "record", Role::Manager},  // gathers a lock's opening records
    {"download_records", "", Role::Manager}, {"issue", "room-set", Role::Engineer},
    {"issue", "time-set", Role::Engineer},   {"issue", "group-set", Role::Engineer},
    {"issue", "limit", Role::Engineer},      {"issue", "reset", Role::Engineer},
    {"issue", "close", Role::Engineer},      {"issue", "erase", Role::Engineer},
    {"erase", "", Role::Engineer},           {"init_card", "", Role::Engineer},
};

constexpr std::string_view kRoleNames[] = {"clerk", "manager", "engineer", "admin"};
static_assert(std::size(kRoleNames) == std::size(kRoles));

}  // namespace

std::string_view name_of(Role role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::optional<Role> parse_role(std::string_view name) {
  for (const Role r : kRoles)
    if (name_of(r) == name) return r;
  return std::nullopt;
}

std::string role_names() { return "clerk, manager, engineer or admin"; }

std::span<const OperationRight> operation_rights() { return kOperationRights; }

std::optional<Role> role_needed(std::string_view operation, const Json& params) {
  std::string_view kind;  // refers into params, which outlives it
  if (operation == "issue") {
    if (!params.is_object() || !params.contains("card") || !params["card"].is_object()) return std::nullopt;
    const Json& card = params["card"];
    if (!card.contains("kind") || !card["kind"].is_string()) return std::nullopt;
    kind = card["kind"].get_ref<const std::string&>();
  }
  const auto row = std::ranges::find_if(
      kOperationRights, [&](const OperationRight& r) { return r.operation == operation && r.card_kind == kind; });
  if (row == std::end(kOperationRights)) return std::nullopt;
  return row->least;
}

std::string who_is(std::string_view actor, bool local_user) {
  if (local_user) return "the user " + std::string(actor);
  if (actor == "fias") return "the PMS link (FIAS)";
  if (actor.starts_with("mqtt:")) return "MQTT client " + std::string(actor.substr(5));
  if (actor.starts_with("web:")) actor.remove_prefix(4);
  return "token " + std::string(actor);
}

std::string refusal_of_role(Role needed, std::string_view who, Role holder) {
  const std::string_view held = name_of(holder);
  const bool vowel = held.front() == 'a' || held.front() == 'e';
  return "this needs the " + std::string(name_of(needed)) + " role; " + std::string(who) + " is " +
         (vowel ? "an " : "a ") + std::string(held);
}

}  // namespace kelbra::service
