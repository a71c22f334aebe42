// kelbra desk: signs the web desk in on this computer. It asks the running
// service, with a token, for a one-time link and opens it in the browser
// (or prints it); the page then holds a session cookie, never the token.
#include <utility>  // before Beast, for GCC 12

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "cli.hpp"
#include "service/settings.hpp"
#include "util/platform.hpp"

namespace kelbra::cli {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

struct DeskOptions {
  std::string config;
  // Negative means not given. Unlike serve, this command does not accept 0, because a client needs
  // the actual port.
  int port = -1;
  std::string token_file;
  bool print = false;
};

// For failures on the service's side, reported with code 1; mistakes in the options or the token
// source are UsageErrors instead.
[[noreturn]] void fail(const std::string& message) { throw DeviceFailure(Error{1, message}); }

// The file wins over the environment and only its first line counts. A line "abc" with a Windows
// line ending arrives as "abc\r" and is trimmed to "abc"; leading spaces stay.
std::string token_of(const DeskOptions& o) {
  std::string token;
  if (!o.token_file.empty()) {
    std::ifstream in(o.token_file);
    if (!in) throw UsageError("--token-file " + o.token_file + " cannot be read");
    std::getline(in, token);
  } else if (const char* env = std::getenv("KELBRA_TOKEN")) {
    token = env;
  }
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  // Also reached when --token-file names a file with an empty first line: KELBRA_TOKEN is not
  // tried as a second choice.
  if (token.empty())
    throw UsageError("no token: set KELBRA_TOKEN or give --token-file (make one with kelbra token add NAME)");
  return token;
}

// POST /v1/desk/links on the loopback service.
std::string ask_for_link(std::uint16_t port, const std::string& token) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(10));
  beast::error_code ec;
  // The address is fixed to loopback, so the token is not sent to another computer.
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec)
    fail("the key service does not answer on 127.0.0.1:" + std::to_string(port) +
         "; start it (kelbra serve) or give its --port");
  const std::string host = "127.0.0.1:" + std::to_string(port);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/desk/links", 11};
  req.set(bhttp::field::host, host);
  req.set(bhttp::field::authorization, "Bearer " + token);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = "{}";
  // Sets the Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  // A failed write skips the read, and the check below reports either error.
  if (!ec) bhttp::read(stream, buffer, res, ec);
  if (ec) fail("the key service on " + host + " did not answer: " + ec.message());
  // Parsing without exceptions: a body that is not JSON gives a discarded value, which is not an
  // object and so ends in the refusal below.
  const auto body = Json::parse(res.body(), nullptr, false);
  if (res.result_int() != 201 || !body.is_object() || !body.contains("url")) {
    // The service's own message is added when there is one; otherwise the HTTP status stands
    // alone.
    std::string why = body.is_object() && body.contains("error") ? body["error"].value("message", "") : "";
    fail("the key service refused the sign-in (HTTP " + std::to_string(res.result_int()) + ")" +
         (why.empty() ? "" : ": " + why));
  }
  return body["url"].get<std::string>();
}

}  // namespace

void add_web_desk_command(CLI::App& app, Context&) {
  auto o = std::make_shared<DeskOptions>();
  CLI::App* desk = app.add_subcommand(
      "desk", "Sign the web desk in: open the running service's page with a one-time link (valid 60 s, once).");
  desk->group("Service");
  desk->add_option("--config", o->config,
                   "Configuration file (TOML), else the one kelbra serve finds; its [service] port");
  desk->add_option("--port", o->port, "The service's port, 1 to 65535 (overrides service.port)")
      ->check(CLI::Range(1, 65535).description(""));
  desk->add_option("--token-file", o->token_file,
                   "File holding the token (else KELBRA_TOKEN); the session is the token's name");
  desk->add_flag("--print", o->print, "Print the link instead of opening the browser");
  example(desk, "kelbra desk --token-file desk-token --print");
  desk->callback([o] {
    auto settings = service::load_service_settings(service_config_file(o->config));
    if (!settings) throw UsageError(settings.error());
    const std::uint16_t port = o->port > 0 ? static_cast<std::uint16_t>(o->port) : settings->port;
    const std::string url = ask_for_link(port, token_of(*o));
    if (o->print) {
      std::cout << url << "\n";
      return;
    }
    if (!util::open_in_browser(url)) {
      std::cerr << "No browser could be opened; open this link within 60 seconds:\n";
      std::cout << url << "\n";
    }
  });
}

}  // namespace kelbra::cli
