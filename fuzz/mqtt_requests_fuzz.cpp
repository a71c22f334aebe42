// The MQTT request decoder with any topic and payload: the first byte says
// where the topic ends. Properties: nothing throws; a request name is taken
// only from the desk's own request topics; an envelope's body and signature
// survive being written and read again; a decoded request's ids are what the
// claimed_ readers find; every reply (the refusal quoting the request among
// them) is valid JSON, valid UTF-8 included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/mqtt/codec.hpp"

using namespace kelbra::service::mqtt;

namespace {

void check_reply(std::string_view id, const Json& job, const std::optional<Problem>& problem) {
  const Json back = Json::parse(reply_body(id, "refused", false, job, problem));  // throws on bad JSON
  if (!back.is_object() || !back.contains("request_id")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t topic_size = std::min<std::size_t>(data[0], rest.size());
  const std::string topic = "kelbra/site/desk/requests/" + std::string(rest.substr(0, topic_size));
  const std::string_view payload = rest.substr(topic_size);

  const DeskTopics topics{"kelbra", "site", "desk"};
  if (const auto name = topics.request_name(topic)) {
    if (!valid_topic_level(*name)) std::abort();
    (void)operation_of(*name);
    check_reply(*name, Json(*name), Problem{"unknown-request", "no request \"" + *name + "\"", false});
  }
  (void)valid_reply_topic(payload);

  const auto envelope = parse_envelope(payload);
  if (!envelope) {
    check_reply("", nullptr, envelope.error());
    return 0;
  }
  const auto again = parse_envelope(envelope_text(envelope->body, envelope->signature.value_or("")));
  if (!again || again->body != envelope->body || again->signature.value_or("") != envelope->signature.value_or(""))
    std::abort();

  const auto client = claimed_client(envelope->body);
  const auto id = claimed_request_id(envelope->body);
  const auto request = parse_request(envelope->body);
  if (!request) {
    check_reply(id.value_or(""), nullptr, request.error());
    return 0;
  }
  if (client != request->client_id || id != request->request_id) std::abort();
  if (request->reply_to && !valid_reply_topic(*request->reply_to)) std::abort();
  check_reply(request->request_id, request->params, std::nullopt);
  return 0;
}
