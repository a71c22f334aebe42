// The key service as the tool's desk. When a kelbra serve of this computer
// drives the encoder, the tool's card and desk commands become its jobs,
// sent over its local socket as the user who runs the tool: one owner of the
// encoder, one journal, and the answers the direct path gives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"

namespace kelbra::cli {

class ServiceDesk {
 public:
  // The service that [service] local_socket of config_file leads to, when
  // one answers there and drives an encoder of kind; nothing when none runs
  // (the tool then drives the encoder itself). A service that answers but
  // refuses this user is a UsageError naming why.
  static std::unique_ptr<ServiceDesk> find(const std::string& config_file, EncoderKind kind);

  // For kelbra doctor: whether the local channel of config_file's service
  // answers, and the role it gives the user who asks, in one sentence.
  static std::string describe_local_channel(const std::string& config_file);

  desk::DeskResult<desk::Issued> issue(const Card& card, const std::string& reference);
  // action: new, duplicate, extend or checkout.
  desk::DeskResult<desk::Issued> room_key(std::string_view action, const desk::KeyRequest& request,
                                          const std::string& reference, const std::string& guest = "");
  // count new keys for one stay, the next one on each next card placed; each
  // written key is handed to written once the service has made them all.
  desk::DeskResult<desk::IssuedSet> key_new_set(const desk::KeyRequest& request, int count, const std::string& guest,
                                                const std::string& reference,
                                                const std::function<void(const desk::Issued&)>& written);
  desk::DeskResult<desk::ReadResult> read_card();
  desk::DeskResult<Answer> init_card(int card_type, const std::optional<std::vector<std::uint8_t>>& data);
  // At most max records (1 to 256), kept with room when one is given.
  desk::DeskResult<desk::Downloaded> download_records(int max, const std::string& room);

  const std::string& socket() const { return socket_; }

  ~ServiceDesk();

 private:
  ServiceDesk(std::string socket, std::string encoder);
  // The job's result once it has finished, or its failure as the desk names it.
  // finished, when given, receives the job's result however it ended (a set
  // of keys that stopped part way keeps the keys written there).
  desk::DeskResult<Json> run(const std::string& operation, const Json& params, const std::string& reference,
                             const std::string& guest = "", Json* finished = nullptr);

  std::string socket_;
  std::string encoder_;  // the service's name of the encoder
};

}  // namespace kelbra::cli
