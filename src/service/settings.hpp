// The [service] section of the configuration file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service/job_service.hpp"
#include "service/job_journal.hpp"
#include "service/roles.hpp"
#include "service/shown_setting.hpp"

namespace kelbra::service {

struct ServiceSettings {
  // Loopback only unless the configuration names other addresses (the
  // service then says so in its log at start).
  std::vector<std::string> listen = {"127.0.0.1", "::1"};
  std::uint16_t port = 8717;
  // Host header values accepted besides localhost, the loopback addresses and
  // the listen addresses (each with or without ":port").
  std::vector<std::string> hosts;
  // Browser origins allowed to call the API ("http://desk.hotel.example:8080").
  std::vector<std::string> allowed_origins;
  std::size_t body_limit = 16 * 1024;
  int header_timeout_seconds = 10;
  int body_timeout_seconds = 10;
  std::size_t queue_limit = 32;
  std::size_t keep_jobs = 1000;
  int key_hours = 24;             // an idempotency key is answered this long (see JobServiceOptions)
  std::size_t key_limit = 20000;  // keys held at once; past it keyed requests get 503
  int threads = 2;                // of the HTTP server
  // Tokens and the job journal. Empty: KELBRA_STATE_DIR, else the user's
  // state folder (see default_state_dir). A relative one is taken from the
  // configuration file's folder.
  std::filesystem::path state_dir;
  std::vector<EncoderConfig> encoders = {{"d12", EncoderKind::D12}, {"d12c", EncoderKind::D12C}};
  // Serve the emulator's controls (/v1/emulator/...). Only with the emulated drivers.
  bool emulator = false;
  // metrics_listen = "127.0.0.1:9464": GET /metrics without a token on a
  // loopback address of its own (port 0: a free one), for a local Prometheus.
  // Unset: /metrics is only on the API's port, behind a token.
  struct Address {
    std::string host;  // "127.0.0.1", "::1"
    std::uint16_t port = 0;
  };
  std::optional<Address> metrics_listen;
  // The local socket the command-line tool of this computer reaches the
  // service on. Empty: kelbra.sock in the state folder. On Windows a named
  // pipe: one named \\.\pipe\... is taken as it is, any other path gives
  // \\.\pipe\kelbra-<hash of the path>.
  std::filesystem::path local_socket;
  // Who on this computer may use the local socket, and with which role:
  // "user:alice" or "group:kelbra-desk", as [service] local_roles maps them.
  struct LocalRole {
    std::string who;
    Role role = Role::Clerk;
  };
  std::vector<LocalRole> local_roles;

  std::filesystem::path local_socket_path() const;
  // The role of a local user: their own entry, else the highest of their
  // groups' entries; nothing when none names them.
  std::optional<Role> local_role(const std::string& user, const std::vector<std::string>& groups) const;

  std::filesystem::path token_file() const { return state_dir / "tokens"; }
  // Without the desk, the database the jobs are kept in (with it, the desk's [journal] path).
  std::filesystem::path journal_database() const { return state_dir / "journal.sqlite"; }
  // Where earlier versions kept the jobs, one JSON line each; imported once.
  std::filesystem::path legacy_job_file() const { return state_dir / "jobs.jsonl"; }
  bool loopback_only() const;
};

// KELBRA_STATE_DIR, else the user's state folder (config::Folder::State:
// $XDG_STATE_HOME/kelbra or ~/.local/state/kelbra, %LOCALAPPDATA%\Kelbra on Windows).
std::filesystem::path default_state_dir();

// The [service] section of a TOML file (every other section is left to its
// owner); no file: the defaults. The error names the key and what is accepted.
std::expected<ServiceSettings, std::string> load_service_settings(const std::filesystem::path& file);
std::expected<ServiceSettings, std::string> parse_service_settings(std::string_view toml_text,
                                                                   const std::string& source);

// The values of settings as `kelbra config show` prints them, each with its
// line in file (read from file; "" for none), "KELBRA_STATE_DIR" or "default".
std::vector<config::ShownValue> show_service_settings(const ServiceSettings& settings,
                                                      const std::filesystem::path& file);

bool is_loopback(std::string_view address);
// "127.0.0.1:9464", "[::1]:9464".
std::string address_text(const ServiceSettings::Address& address);

}  // namespace kelbra::service
