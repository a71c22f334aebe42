/*
 * Sends the tool's commands as jobs to a running key service over HTTP on a local socket (a named
 * pipe on Windows) and turns the JSON answers back into the desk's own types. find looks for a
 * service and picks its encoder; the object it returns then passes each command through run, which
 * posts a job and asks after it until it has ended. Each request goes through exchange on a fresh
 * connection, so only the socket path and the encoder's name are kept between calls. Byte fields
 * travel as hex text, and cards and records are decoded again on this side.
 */
#include <utility>  // before Beast, for GCC 12

#include "service_desk.hpp"

#ifdef _WIN32
// Asio first: it takes winsock2.h before windows.h.
#include <boost/asio/windows/stream_handle.hpp>
#include <windows.h>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>

#include "desk/card_json.hpp"
#include "reading/read_card.hpp"
#include "service/settings.hpp"

namespace kelbra::cli {

namespace {

using desk::DeskError;
using desk::Failure;

// A job's answer is awaited this long per request; a job that takes longer
// (a queue ahead of it) is asked after again.
constexpr int kWaitSeconds = 60;
// Longer than the wait asked of the service, 60 + 15 = 75 seconds, so that a service which uses
// its whole wait still has time to answer that the job is pending.
constexpr auto kRequestTimeout = std::chrono::seconds(kWaitSeconds + 15);

// An HTTP answer, whatever its status. body is a discarded Json when the text was not JSON, so
// test is_object before reading from it.
struct Reply {
  int status = 0;
  Json body;
};

DeskError failed(std::string message, Failure failure = Failure::DeviceFailed, std::int32_t code = 0) {
  return DeskError{failure, code, std::move(message)};
}

// Hex text to exactly N bytes. Text that is missing, no string, no hex or of another length gives
// N zero bytes and no error; nothing is copied in part. A caller that must tell the difference has
// to check the result itself, as issued_of does by decoding the image.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(const Json& text) {
  std::array<std::uint8_t, N> out{};
  if (!text.is_string()) return out;
  const auto b = parse_hex(text.get<std::string>());
  if (b && b->size() == N) std::ranges::copy(*b, out.begin());
  return out;
}

// Nothing for a value that is null, no string or no date, so an open end stays open.
std::optional<DateTime> date_of(const Json& text) {
  if (!text.is_string()) return std::nullopt;
  const auto d = DateTime::parse(text.get<std::string>());
  return d ? std::optional(*d) : std::nullopt;
}

// The empty string when the key is missing or holds another type, such as null, where Json::value
// would throw on the mismatch.
std::string text_of(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// desk::json::issued, read back into what the tool prints.
desk::DeskResult<desk::Issued> issued_of(const Json& r) {
  desk::Issued i;
  i.entry = r.value("entry", std::int64_t{0});
  i.operation = text_of(r, "operation");
  i.room = text_of(r, "room");
  // A missing flag counts as not verified.
  i.written.verified = r.value("verified", false);
  i.written.serial = bytes_of<4>(r.contains("serial") ? r["serial"] : Json());
  i.image = bytes_of<kCardImageSize>(r.contains("card") ? r["card"].value("image", Json()) : Json());
  // The card is decoded from the image, not taken from the answer's other fields, so card and
  // image agree. An image that does not decode makes the whole answer a failure.
  const auto e = decode(i.image);
  if (!e.card) return std::unexpected(failed("the key service's answer holds no card the library composed"));
  i.card = *e.card;
  // Only the id and the end of the earlier entry are filled in; its other fields keep their
  // defaults.
  if (r.contains("still_valid") && r["still_valid"].is_object()) {
    const Json& s = r["still_valid"];
    desk::Entry previous;
    previous.id = s.value("id", std::int64_t{0});
    previous.end = date_of(s.value("end", Json()));
    i.still_valid = previous;
  }
  if (r.contains("warning") && r["warning"].is_string()) i.warning = r["warning"].get<std::string>();
  return i;
}

}  // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// The reverse of desk::key_of, found by trying each value from 0 to Config. This needs Failure to
// be numbered without gaps and Config to stay its last value: one added after it would come back
// as DeviceFailed, as an unknown key does.
Failure failure_named(std::string_view key) {
  for (int f = 0; f <= static_cast<int>(Failure::Config); ++f)
    if (desk::key_of(static_cast<Failure>(f)) == key) return static_cast<Failure>(f);
  return Failure::DeviceFailed;
}

// The message in {"error": {"message": ...}}, or the empty string when the body has another shape;
// callers then fall back on the HTTP status.
std::string error_message(const Json& body) {
  if (body.is_object() && body.contains("error") && body["error"].is_object())
    return body["error"].value("message", std::string());
  return "";
}

// Answered means only that an HTTP response came, so the caller still has to check its status.
// Refused means that the system denied this user the connection, and NoService covers the other
// ways to fail, also part way through.
enum class Reach { Answered, NoService, Refused };

// The 11 is HTTP/1.1, which demands a Host field even where no host name is needed to connect.
// prepare_payload comes last because it derives Content-Length from the body.
bhttp::request<bhttp::string_body> request_of(bhttp::verb verb, const std::string& target, const Json* body) {
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "localhost");
  if (body) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body->dump();
  }
  req.prepare_payload();
  return req;
}

// Parses without exceptions: text that is not JSON leaves a discarded value in reply.body and
// still counts as Answered.
Reach answered(const bhttp::response<bhttp::string_body>& res, Reply& reply) {
  reply.status = res.result_int();
  reply.body = Json::parse(res.body(), nullptr, false);
  return Reach::Answered;
}

#ifdef _WIN32

// One request on a fresh connection to the service's named pipe; why says
// what went wrong otherwise.
Reach exchange(const std::string& pipe, bhttp::verb verb, const std::string& target, const Json* body, Reply& reply,
               std::string& why) {
  const std::wstring name = std::filesystem::path(pipe).wstring();
  HANDLE h = INVALID_HANDLE_VALUE;
  // Every instance busy: the service makes the next one at once.
  for (int tries = 0; tries < 5 && h == INVALID_HANDLE_VALUE; ++tries) {
    // Overlapped mode is what Asio's stream_handle requires. The identification level lets the
    // service learn who is calling but not act as that user.
    h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // Only a busy pipe is tried again, after a wait of up to 2 seconds; success or another error
    // leaves the loop at once.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PIPE_BUSY)
      ::WaitNamedPipeW(name.c_str(), 2000);
    else
      break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_ACCESS_DENIED) {
      why = "this user may not use the key service's named pipe " + pipe +
            " (access denied); ask the administrator to let you sign in on this computer, or stop the service and "
            "use --direct";
      return Reach::Refused;
    }
    why = std::system_category().message(static_cast<int>(e));
    return Reach::NoService;
  }
  asio::io_context io;
  // The stream owns the handle from here on and closes it.
  asio::windows::stream_handle stream(io, h);
  const auto req = request_of(verb, target, body);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  // Starts as a timeout and is overwritten by the handlers: if run_for returns before the exchange
  // has ended, this value stands and the request counts as failed.
  beast::error_code ec = asio::error::timed_out;
  // The read is started from the write's handler, so a failed write leaves no work behind and
  // run_for returns at once with that error.
  bhttp::async_write(stream, req, [&](beast::error_code e, std::size_t) {
    if (e) {
      ec = e;
      return;
    }
    bhttp::async_read(stream, buffer, res, [&](beast::error_code r, std::size_t) { ec = r; });
  });
  io.run_for(kRequestTimeout);
  if (ec) {
    why = ec.message();
    return Reach::NoService;
  }
  return answered(res, reply);
}

// Only a pipe name that does not exist counts as absent. Other errors, such as a busy pipe, count
// as present, and exchange then finds out more.
bool may_be_there(const std::string& pipe) {
  const std::wstring name = std::filesystem::path(pipe).wstring();
  return ::WaitNamedPipeW(name.c_str(), NMPWAIT_USE_DEFAULT_WAIT) || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

#else

using local = asio::local::stream_protocol;

// One request on a fresh connection; why says what went wrong otherwise.
Reach exchange(const std::string& socket, bhttp::verb verb, const std::string& target, const Json* body, Reply& reply,
               std::string& why) {
  asio::io_context io;
  beast::basic_stream<local> stream(io);
  beast::error_code ec;
  stream.socket().connect(local::endpoint(socket), ec);
  // Kept apart from the other errors because find treats them differently: a denied user gets an
  // error, while a socket nobody listens on lets the tool drive the encoder itself.
  if (ec == asio::error::access_denied) {
    why = "this user may not use the key service's local socket " + socket +
          " (permission denied); ask the administrator to add you to the service's group, or stop the service "
          "and use --direct";
    return Reach::Refused;
  }
  if (ec) {
    why = ec.message();
    return Reach::NoService;
  }
  const auto req = request_of(verb, target, body);
  stream.expires_after(kRequestTimeout);
  bhttp::write(stream, req, ec);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  // Skipped after a failed write, so that ec keeps the write's error for why.
  if (!ec) bhttp::read(stream, buffer, res, ec);
  if (ec) {
    why = ec.message();
    return Reach::NoService;
  }
  return answered(res, reply);
}

// A cheap first test. The file of a service that has ended also passes it; exchange then fails to
// connect and reports NoService.
bool may_be_there(const std::string& socket) {
  std::error_code ec;
  return std::filesystem::exists(socket, ec);
}

#endif

}  // namespace

// A null result leaves the caller free to drive the encoder itself, so it is returned only where
// no service answers or where none of its encoders is of this kind. A service that is there but
// refuses throws instead.
std::unique_ptr<ServiceDesk> ServiceDesk::find(const std::string& config_file, EncoderKind kind) {
  const auto settings = service::load_service_settings(service_config_file(config_file));
  if (!settings) return nullptr;  // no service starts with it either
  const std::string socket = settings->local_socket_path().string();
  if (!may_be_there(socket)) return nullptr;
  Reply reply;
  std::string why;
  switch (exchange(socket, bhttp::verb::get, "/v1/encoders", nullptr, reply, why)) {
    case Reach::NoService: return nullptr;  // a socket left by a service that ended
    case Reach::Refused: throw UsageError(why);
    case Reach::Answered: break;
  }
  if (reply.status != 200) {
    const std::string said = error_message(reply.body);
    throw UsageError(said.empty() ? "the key service at " + socket + " refused this user (HTTP " +
                                        std::to_string(reply.status) + ")"
                                  : said);
  }
  // The first encoder of the kind wins when the service lists several. Its name goes into each
  // job, which is how the service knows which one to use.
  for (const Json& e : reply.body.value("encoders", Json::array()))
    if (e.value("kind", "") == name_of(kind))
      return std::unique_ptr<ServiceDesk>(new ServiceDesk(socket, e.value("name", "")));
  return nullptr;  // it drives other encoders; this one is the tool's
}

// Takes the same steps as find but asks for /v1/service and turns each outcome, a refusal
// included, into a sentence where find would throw or return null.
std::string ServiceDesk::describe_local_channel(const std::string& config_file) {
  const auto settings = service::load_service_settings(service_config_file(config_file));
  if (!settings) return "no key service section could be read from the configuration";
  const std::string socket = settings->local_socket_path().string();
  if (!may_be_there(socket)) return socket + ": no key service answers there (none runs with this configuration)";
  Reply reply;
  std::string why;
  switch (exchange(socket, bhttp::verb::get, "/v1/service", nullptr, reply, why)) {
    case Reach::NoService: return socket + ": no key service answers there (" + why + ")";
    case Reach::Refused: return socket + ": " + why;
    case Reach::Answered: break;
  }
  if (reply.status != 200) {
    const std::string said = error_message(reply.body);
    return socket + ": the key service answers but refuses this user: " +
           (said.empty() ? "HTTP " + std::to_string(reply.status) : said);
  }
  return socket + ": the key service answers; it gives the user " + reply.body.value("token", std::string("?")) +
         " the " + reply.body.value("role", std::string("?")) +
         " role, and device commands go through it (add --direct to bypass it)";
}

// Posts the job and then asks for it by id until its state is neither pending nor processing.
// Nothing limits the number of rounds, so a long queue is waited out. finished is left untouched
// when the job was refused or the service was lost.
desk::DeskResult<Json> ServiceDesk::run(const std::string& operation, const Json& params, const std::string& reference,
                                        const std::string& guest, Json* finished) {
  Json body = {{"encoder", encoder_}, {"operation", operation}, {"params", params}, {"reference", reference}};
  if (!guest.empty()) body["guest"] = guest;
  Reply reply;
  std::string why;
  // Holds why by reference, so the message carries the reason of the exchange that failed last.
  // The job may have been done all the same, hence the pointer to the journal.
  const auto lost = [&] {
    return failed("the key service at " + socket_ + " stopped answering (" + why +
                  "); kelbra journal shows whether the job was done before you try again");
  };
  const std::string wait = "?wait=" + std::to_string(kWaitSeconds);
  if (exchange(socket_, bhttp::verb::post, "/v1/jobs" + wait, &body, reply, why) != Reach::Answered)
    return std::unexpected(lost());
  if (reply.status != 200 && reply.status != 201) {
    // Refused before it was queued: nothing reached the encoder.
    const std::string said = error_message(reply.body);
    // A 503 is reported as a device failure; other statuses mean that the service turned the job
    // down.
    const Failure f = reply.status == 503 ? Failure::DeviceFailed : Failure::Refused;
    return std::unexpected(
        failed(said.empty() ? "the key service refused the job (HTTP " + std::to_string(reply.status) + ")" : said, f));
  }
  Json job = reply.body;
  // If the service holds each request for the full 60 seconds, a job of 150 seconds takes the
  // post, which returns at 60, one get that returns at 120 and a second that returns at 150. An
  // answer without a state ends the loop and is reported as a failure below.
  for (std::string state = job.value("state", ""); state == "pending" || state == "processing";
       state = job.value("state", "")) {
    const std::string target = "/v1/jobs/" + std::to_string(job.value("id", std::uint64_t{0})) + wait;
    if (exchange(socket_, bhttp::verb::get, target, nullptr, reply, why) != Reach::Answered || reply.status != 200)
      return std::unexpected(lost());
    job = reply.body;
  }
  const std::string state = job.value("state", "");
  const Json result = job.contains("result") ? job["result"] : Json();
  // Handed over before the state is judged, because key_new_set needs the keys of a job that ended
  // in an error.
  if (finished) *finished = result;
  if (state == "done") return result;
  // The desk's own failure, rebuilt with its kind and driver code, so the caller sees what the
  // direct path would have reported.
  if (state == "error" && result.is_object() && result.contains("error")) {
    const Json& e = result["error"];
    return std::unexpected(failed(e.value("message", ""), failure_named(e.value("failure", "")),
                                  e.value("driver_result", std::int32_t{0})));
  }
  // The job ended without a desk failure in its result. What is left is the job's own error text,
  // if it has one, reported as DeviceFailed with code 0.
  const Json& error = job.contains("error") ? job["error"] : Json();
  const std::string message = error.is_object() ? error.value("message", "") : "";
  return std::unexpected(failed("the key service's job " + std::to_string(job.value("id", 0)) + " ended " + state +
                                (message.empty() ? "" : ": " + message)));
}

ServiceDesk::ServiceDesk(std::string socket, std::string encoder)
    : socket_(std::move(socket)), encoder_(std::move(encoder)) {}

ServiceDesk::~ServiceDesk() = default;

// Sends the card's kind and field values, not an image; the image and card returned are those in
// the service's answer.
desk::DeskResult<desk::Issued> ServiceDesk::issue(const Card& card, const std::string& reference) {
  Json fields = {{"kind", key_of(kind_of(card))}};
  fields.update(desk::json::values(card));
  const auto r = run("issue", {{"card", fields}}, reference);
  if (!r) return std::unexpected(r.error());
  return issued_of(*r);
}

namespace {
// Options that are not set are left out, not sent as null: a new key for room 204 with only nights
// set to 2 gives room, action and nights, without begin or until.
Json room_key_params(std::string_view action, const desk::KeyRequest& request) {
  Json params = {{"room", request.room}, {"action", action}};
  if (request.begin) params["begin"] = request.begin->iso();
  if (request.until) params["until"] = request.until->iso();
  if (request.nights) params["nights"] = *request.nights;
  return params;
}
}  // namespace

desk::DeskResult<desk::Issued> ServiceDesk::room_key(std::string_view action, const desk::KeyRequest& request,
                                                     const std::string& reference, const std::string& guest) {
  const auto r = run("room_key", room_key_params(action, request), reference, guest);
  if (!r) return std::unexpected(r.error());
  return issued_of(*r);
}

// Ends in one of three ways: all keys; the keys written before a failure, with that failure in
// stopped; or, when the job left no list of keys, the bare error.
desk::DeskResult<desk::IssuedSet> ServiceDesk::key_new_set(const desk::KeyRequest& request, int count,
                                                           const std::string& guest, const std::string& reference,
                                                           const std::function<void(const desk::Issued&)>& written) {
  Json params = room_key_params("new", request);
  params["keys"] = count;
  Json result;
  const auto r = run("room_key", params, reference, guest, &result);
  const bool kept = result.is_object() && result.contains("keys") && result["keys"].is_array();
  if (!r && !kept) return std::unexpected(r.error());
  desk::IssuedSet set;
  if (!r) {
    // The service said how many were written; the tool says that itself.
    set.stopped = r.error();
    // Cuts the message up to and including the marker: "2 written, the next one was not: no card"
    // becomes "no card". Without the marker the message stays whole, so this text must match the
    // service's wording.
    const std::string marker = "the next one was not: ";
    if (const auto at = set.stopped->message.find(marker); at != std::string::npos)
      set.stopped->message.erase(0, at + marker.size());
  }
  // A result without a list is that of a single key and becomes a list of one. r holds a value in
  // that case, since a failure without a list has returned above.
  const Json keys = kept ? result["keys"] : Json::array({*r});
  for (const Json& k : keys) {
    auto issued = issued_of(k);
    if (!issued) return std::unexpected(issued.error());
    // Comes before the move below, which empties issued.
    if (written) written(*issued);
    set.keys.push_back(std::move(*issued));
  }
  return set;
}

desk::DeskResult<desk::ReadResult> ServiceDesk::read_card() {
  const auto r = run("read_card", Json::object(), "");
  if (!r) return std::unexpected(r.error());
  desk::ReadResult out;
  out.entry = r->value("entry", std::int64_t{0});
  out.read.answer = bytes_of<kAnswerSize>(r->value("data", Json()));
  out.read.serial = bytes_of<4>(r->value("serial", Json()));
  const Json card = r->value("card", Json::object());
  out.read.image = bytes_of<kCardImageSize>(card.value("image", Json()));
  // The status is taken from the encoder's raw answer, not from a JSON field of its own.
  out.read.status = out.read.answer[reading::kReadStatusByte];
  return out;
}

desk::DeskResult<Answer> ServiceDesk::init_card(int card_type, const std::optional<std::vector<std::uint8_t>>& data) {
  Json params = {{"card_type", card_type}};
  // Sent only when the caller gave data; an empty vector still counts as given.
  if (data) params["data"] = hex_text(*data);
  const auto r = run("init_card", params, "");
  if (!r) return std::unexpected(r.error());
  return bytes_of<kAnswerSize>(r->value("answer", Json()));
}

desk::DeskResult<desk::Downloaded> ServiceDesk::download_records(int max, const std::string& room) {
  Json params = {{"max_records", max}};
  if (!room.empty()) params["room"] = room;
  const auto r = run("download_records", params, "");
  if (!r) return std::unexpected(r.error());
  desk::Downloaded out;
  out.entry = r->value("entry", std::int64_t{0});
  for (const Json& rec : r->value("records", Json::array())) {
    // The service sends each record's raw bytes and its index; the decoding is done here. An
    // answer without records gives an empty list.
    const auto bytes = bytes_of<kRecordSize>(rec.value("record", Json()));
    out.records.push_back(decode_record(rec.value("index", std::size_t{0}), bytes));
  }
  return out;
}

}  // namespace kelbra::cli
