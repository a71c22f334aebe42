// Raw bytes as one HTTP request: Beast's parser with the server's limits,
// then the router in process (Api::handle) with a token table, the web desk
// and an executor that runs nothing. "@CLERK@", "@MANAGER@", "@ENGINEER@" and
// "@ADMIN@" in the input stand for the table's token of that role, so that
// the fuzzer reaches the routes behind them, as each role may.
// Properties: nothing throws; every answer has a status the server can send,
// header values without CR or LF, and a body that is valid JSON (valid
// UTF-8 among it) wherever the API answers JSON.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "service/front_end.hpp"
#include "service/http/api.hpp"
#include "service/http/beast_request.hpp"
#include "service/roles.hpp"
#include "service/web/desk.hpp"

using namespace kelbra::service;
namespace bhttp = boost::beast::http;

namespace {

class NothingRuns : public Executor {
 public:
  Outcome run(kelbra::EncoderKind, const Operation&, const JobSnapshot&, const Progress&) override {
    return {Json::object(), std::nullopt};
  }
};

class NoJournal : public JobJournal {
 public:
  bool write(const Lines&) override { return true; }
  bool sync() override { return true; }
  JournalStart start(std::size_t, const std::string&) override { return {}; }
  JournalPage query(const JournalQuery&) override { return {}; }
};

struct Service {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelbra-fuzz-http-" + std::to_string(::getpid()));
  ServiceSettings settings;
  NothingRuns executor;
  NoJournal journal;
  EventBus events;
  std::unique_ptr<TokenStore> tokens;
  std::unique_ptr<JobService> jobs;
  std::unique_ptr<web::WebDesk> desk;
  std::unique_ptr<ServiceContext> ctx;
  std::unique_ptr<http::Api> api;
  std::vector<std::pair<std::string, std::string>> tokens_by_role;  // {"@CLERK@", "kbt_..."}

  Service() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    settings.port = 8717;
    settings.state_dir = dir;
    tokens = std::make_unique<TokenStore>(settings.token_file());
    for (const Role role : kRoles) {
      std::string placeholder = "@" + std::string(name_of(role)) + "@", why;
      for (char& c : placeholder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      tokens_by_role.emplace_back(placeholder, tokens->add(std::string(name_of(role)), why, role)->token);
    }
    jobs = std::make_unique<JobService>(JobServiceOptions{settings.encoders, 4, 64, 1, 64}, executor, journal, events,
                                        [](const std::string&) {});
    jobs->start();
    desk = std::make_unique<web::WebDesk>([port = settings.port] { return port; },
                                          [this](const std::string& id) -> std::optional<web::Holder> {
                                            const auto holder = tokens->holder_of(id);
                                            if (!holder) return std::nullopt;
                                            return web::Holder{holder->name, std::string(name_of(holder->role))};
                                          });
    ctx = std::make_unique<ServiceContext>(ServiceContext{.jobs = *jobs,
                                                          .events = events,
                                                          .tokens = *tokens,
                                                          .settings = settings,
                                                          .log = [](const std::string&) {},
                                                          .web = desk.get()});
    api = std::make_unique<http::Api>(*ctx);
  }
};

// api: the /v1 API's answer, JSON unless empty; the web desk's is JSON when it says so.
void check(const http::Response& r, bool api) {
  if (r.status < 100 || r.status > 599) std::abort();
  bool json = api;
  for (const auto& [name, value] : r.headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) std::abort();
    if (name == "Content-Type" && value.starts_with("application/json")) json = true;
  }
  if (json && !r.body.empty()) (void)Json::parse(r.body);  // throws (and so fails) on bad JSON or bad UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& [placeholder, token] : service.tokens_by_role)
    for (std::size_t at; (at = bytes.find(placeholder)) != std::string::npos;)
      bytes.replace(at, placeholder.size(), token);

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(http::kHeaderLimit);
  parser.body_limit(service.settings.body_limit);
  parser.eager(true);
  // As the server's reads feed it: what it takes, until it is done or needs
  // more than there is (Beast must then be given more, never the same
  // again); then the end of the connection.
  boost::beast::error_code ec;
  boost::asio::const_buffer rest = boost::asio::buffer(bytes);
  while (rest.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(rest, ec);
    if (ec == bhttp::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return 0;
    if (used == 0) break;
    rest += used;
  }
  if (!parser.is_done() && parser.got_some()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return 0;

  const http::Request request = http::plain_request(parser.get());
  const bool api = request.target.starts_with("/v1");
  (void)service.api->admit(request);
  (void)service.api->cors(request);
  const http::Outcome outcome = service.api->handle(request);
  if (const auto* r = std::get_if<http::Response>(&outcome)) {
    check(*r, api);
  } else {
    // A response that waits for its job: rendered as the job stands now.
    const auto& deferred = std::get<http::Deferred>(outcome);
    if (const auto job = service.jobs->get(deferred.job)) check(deferred.render(*job), true);
  }
  return 0;
}
