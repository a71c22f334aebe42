// The routes of /v1. Every request passes the same checks in the same order:
// Host (421), Origin (403), token (401), route (404/405), then the request's
// own fields (400); only then may a job reach an encoder's queue.
#include "service/http/api.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "desk/card_json.hpp"
#include "desk/vocabulary.hpp"
#include "kelbra/kelbra.hpp"
#include "service/desk_directory.hpp"
#include "service/emulator_routes.hpp"
#include "service/health.hpp"
#include "service/fields.hpp"
#include "service/metrics.hpp"
#include "service/web/desk.hpp"
#include "util/hex.hpp"
#include "util/json_keys.hpp"
#include "util/utf8.hpp"

#ifndef KELBRA_SERVICE_VERSION
// The build can define this as a string; without it the code still compiles and GET /v1/service
// answers "unknown".
#define KELBRA_SERVICE_VERSION "unknown"
#endif

namespace kelbra::service::http {

// Names are compared exactly, and the callers here pass them in lower case, so the headers must be
// stored that way. The first match wins, and a missing header looks the same as an empty one.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

// No default: -Wswitch names a kind left out here.
int http_status(Refusal::Kind kind) {
  switch (kind) {
    case Refusal::Kind::BadRequest: return 400;
    case Refusal::Kind::NotFound: return 404;
    case Refusal::Kind::Conflict: return 409;
    case Refusal::Kind::QueueFull: return 503;
    case Refusal::Kind::Unavailable: return 503;
    case Refusal::Kind::Forbidden: return 403;
  }
  return 503;  // not a kind: the enum was given a value it does not name
}

namespace {

using Params = std::map<std::string, std::string>;

struct Route {
  RouteInfo info;
  Outcome (*handle)(ServiceContext&, const Request&, const Params& path, const Params& query, const Caller& caller);
};

// Every client's jobs are a manager's to see and cancel; a clerk's own are its own.
constexpr Role kEveryClientsJobs = Role::Manager;

Response json_response(int status, const Json& body) { return {status, {}, json_text(body)}; }

Response field_error(const FieldError& e) { return error_response(400, "bad_request", e.field, e.message); }

Response refusal_response(const Refusal& r) {
  Response resp = error_response(http_status(r.kind), status_name(r.kind), r.error.field, r.error.message);
  if (r.kind == Refusal::Kind::QueueFull || r.kind == Refusal::Kind::Unavailable)
    resp.headers.emplace_back("Retry-After", std::to_string(std::max(1, r.retry_after_seconds)));
  return resp;
}

// A request the caller's role does not cover: journalled as refused (like a
// job the role does not cover), answered 403 naming the role it needs.
Response forbidden(ServiceContext& c, const Caller& caller, Role needed, std::string_view action,
                   std::string_view field) {
  const std::string why = refusal_of_role(needed, who_is(caller.actor, caller.local_user), caller.role);
  JobRequest refused;
  refused.operation = "http:" + std::string(action);
  refused.actor = caller.actor;
  refused.role = caller.role;
  refused.local_user = caller.local_user;
  c.jobs.record_refused(std::move(refused), JobError{0, "Refused: " + why + "."});
  return error_response(403, "forbidden", field, why);
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const auto hi = hex::digit_value(s[i + 1]), lo = hex::digit_value(s[i + 2]);
      if (!hi || !lo) return std::nullopt;
      out += static_cast<char>(*hi << 4 | *lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads the query, refusing names the route does not take.
struct Query {
  const Params& values;
  // Filled by text and number as a handler reads. The views point at the names passed in, which
  // are string literals in the handlers, so they stay valid until no_others runs.
  std::vector<std::string_view> accepted;

  std::optional<std::string> text(std::string_view name) {
    accepted.push_back(name);
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    if (!util::is_utf8(it->second))
      throw FieldRefused{{std::string(name), "it is not UTF-8 text; percent-encode the UTF-8 bytes of the text"}};
    return it->second;
  }
  std::int64_t number(std::string_view name, std::int64_t min, std::int64_t max, std::int64_t fallback) {
    const auto t = text(name);
    if (!t) return fallback;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
    if (t->empty() || ec != std::errc{} || end != t->data() + t->size() || v < min || v > max)
      throw FieldRefused{{std::string(name), "\"" + *t + "\" refused: give a whole number from " + std::to_string(min) +
                                                 " to " + std::to_string(max)}};
    return v;
  }
  void no_others() const {
    for (const auto& [k, v] : values)
      if (std::ranges::find(accepted, k) == accepted.end()) {
        std::string names;
        for (const auto a : accepted) names += (names.empty() ? "" : ", ") + std::string(a);
        throw FieldRefused{{k, "no such query parameter here; accepted: " + (names.empty() ? "none" : names)}};
      }
  }
};

Json parse_body(const Request& r) {
  if (r.body.empty()) throw FieldRefused{{"body", "it is empty; give a JSON object"}};
  std::string duplicate;
  Json j = util::parse_json_once_each<Json>(r.body, duplicate);
  if (j.is_discarded()) throw FieldRefused{{"body", "it is no valid JSON; give a JSON object"}};
  if (!duplicate.empty()) throw FieldRefused{{duplicate, "it is given twice in one object; give each field once"}};
  return j;
}

// The card on an emulated encoder: {"kind", "kind_name", "room"} ("blank"
// for no card written yet), null when none lies on it; a real encoder's is
// not known until a job reads it, and is left out.
std::optional<Json> card_on(ServiceContext& c, EncoderKind kind) {
  std::string why;
  const auto state = c.emulator->state(kind, why);
  const Json s = state ? Json::parse(*state, nullptr, false) : Json();
  if (!s.is_object() || !s.contains("card")) return std::nullopt;
  const Json& card = s["card"];
  if (!card.is_object() || !card.contains("image") || !card["image"].is_string()) return Json(nullptr);
  const std::string image = card["image"].get<std::string>();
  if (image.find_first_not_of('0') == std::string::npos) return Json{{"kind", "blank"}, {"room", nullptr}};
  const auto explained = decode(image);
  if (!explained) return Json{{"kind", "unknown"}, {"room", nullptr}};
  const Json read = desk::json::card(*explained);
  std::optional<std::string> room;
  if (c.desk && read["values"].is_object() && read["values"].contains("lock"))
    room = c.desk->room_of_lock(read["values"]["lock"].get<std::string>());
  return Json{{"kind", read["kind"]}, {"kind_name", read["kind_name"]}, {"room", room ? Json(*room) : Json(nullptr)}};
}

Json encoder_json(ServiceContext& c, const EncoderStatus& s) {
  // As the hotel names it: the workstations it serves, and its kind as the
  // device is labelled ("D12C").
  std::string label(name_of(s.config.kind));
  for (char& ch : label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Json workstations = Json::array();
  if (c.desk) {
    const Json settings = c.desk->desk_settings();
    if (settings.contains("workstations") && settings["workstations"].is_object())
      for (const auto& [name, kind] : settings["workstations"].items())
        if (kind == name_of(s.config.kind)) workstations.push_back(name);
  }
  Json out = {{"name", s.config.name},
              {"kind", name_of(s.config.kind)},
              {"label", label},
              {"workstations", workstations},
              {"pending", s.pending},
              {"busy", s.running.has_value()},
              {"running", s.running ? Json(*s.running) : Json(nullptr)},
              {"done", s.done},
              {"failed", s.failed}};
  if (c.emulator)
    if (auto card = card_on(c, s.config.kind)) out["card"] = *card;
  return out;
}

// Returns a copy of the status, so the result stays valid after the list it came from is gone. The
// name must match exactly, including case.
std::optional<EncoderStatus> find_encoder(ServiceContext& c, const std::string& name) {
  for (const EncoderStatus& s : c.jobs.encoders())
    if (s.config.name == name) return s;
  return std::nullopt;
}

Response no_encoder(const std::string& name) {
  return error_response(404, "not_found", "encoder",
                        "\"" + name + "\" is no encoder of this service; see GET /v1/encoders");
}

// job_text already gives the finished JSON text, so the body is set directly instead of going
// through json_response.
Response job_response(int status, const JobSnapshot& j) {
  Response r{status, {}, job_text(j)};
  r.headers.emplace_back("Location", "/v1/jobs/" + std::to_string(j.id));
  return r;
}

// Submits the job and answers at once, or once it is finished within wait.
Outcome submit(ServiceContext& c, JobRequest request, std::chrono::seconds wait) {
  auto s = c.jobs.submit(std::move(request));
  // A refused job never gets as far as a wait: the client has its 400, 404, 409 or 503 at once.
  if (!s) return refusal_response(s.error());
  // 201 says that this request created the job; 200, with the Idempotent-Replayed header below,
  // says that the job already existed and was found again.
  const int status = s->repeated ? 200 : 201;
  // The status and the flag are captured by value because the lambda can outlive this call: a
  // Deferred carries it along and renders the job's later snapshot with it.
  auto render = [status, repeated = s->repeated](const JobSnapshot& j) {
    Response r = job_response(status, j);
    if (repeated) r.headers.emplace_back("Idempotent-Replayed", "true");
    return r;
  };
  // A replayed job may already be finished, and then there is nothing to wait for, even when the
  // client asked for a wait.
  if (wait.count() == 0 || finished(s->job.state)) return render(s->job);
  return Deferred{s->job.id, wait, render};
}

std::chrono::seconds wait_of(Query& q, std::int64_t fallback) {
  return std::chrono::seconds(q.number("wait", 0, 60, fallback));
}

Response no_desk();

// ---- Routes ------------------------------------------------------------------

Outcome service_info(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller& caller) {
  Query q{query, {}};
  q.no_others();
  Json info = {{"service", "kelbra"},       {"version", KELBRA_SERVICE_VERSION}, {"library", version()},
               {"token", caller.actor},     {"role", name_of(caller.role)},      {"emulator", c.emulator != nullptr},
               {"desk", c.desk != nullptr}, {"operations", c.jobs.operations()}, {"hotel", {{"time_zone", "UTC"}}},
               {"workstation", nullptr}};
  if (c.health) {
    info["uptime_seconds"] = c.health->uptime_seconds();
    info["ready"] = c.health->readiness(c.jobs).ready;
    info["front_ends"] = c.health->front_ends();
    info["journal"] = c.health->journal();
  }
  if (c.desk) {
    const Json d = c.desk->desk_settings();
    info["hotel"] = {{"time_zone", d.value("time_zone", "UTC")},
                     {"check_in", d.value("check_in", "")},
                     {"check_out", d.value("check_out", "")}};
    // The encoder this desk starts on: its workstation's, else [desk] encoder.
    Json encoder = nullptr;
    for (const EncoderStatus& s : c.jobs.encoders())
      if (name_of(s.config.kind) == d.value("encoder_kind", "")) encoder = s.config.name;
    info["workstation"] = {{"name", d.value("workstation", "")},
                           {"encoder", encoder},
                           {"language", d.contains("language") ? d["language"] : Json(nullptr)}};
  }
  return json_response(200, info);
}

// The health checks: no token, no detail beyond live or ready and, when not
// ready, which required front end is down.
Outcome live(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  Json body = {{"status", "live"}};
  // Live whatever the journal's check found: the process runs and answers,
  // it only refuses new jobs.
  if (c.health) body["journal"] = c.health->journal()["check"];
  return json_response(200, body);
}

Outcome ready(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  const ServiceHealth::Readiness r =
      c.health ? c.health->readiness(c.jobs) : ServiceHealth::Readiness{c.jobs.accepting(), {}};
  if (r.ready) return json_response(200, {{"status", "ready"}});
  Json body = {{"status", "not ready"}};
  if (!r.down.empty()) body["down"] = r.down;
  Response resp = json_response(503, body);
  resp.headers.emplace_back("Retry-After", "1");
  return resp;
}

// Counts of every client's jobs: for a manager and up, as their list is.
constexpr Role kMetricsReader = kEveryClientsJobs;

Outcome metrics(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  if (!c.metrics) return error_response(501, "no_metrics", "", "this service was started without its metrics");
  return Response{
      200, {{"Content-Type", std::string(ServiceMetrics::kContentType)}}, c.metrics->scrape(c.jobs, c.health)};
}

// What a room key would hold, reckoned as its job reckons it, with nothing written.
Outcome key_preview(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  Json params = Json::object();
  for (const char* name : {"room", "action", "until", "begin"})
    if (const auto v = q.text(name)) params[name] = *v;
  if (query.contains("nights"))
    params["nights"] = q.number("nights", 1, 365, 1);
  else
    q.accepted.push_back("nights");
  q.no_others();
  if (!c.desk) return no_desk();
  const auto preview = c.desk->key_preview(params);
  if (!preview) {
    FieldError e = preview.error();
    if (e.field.starts_with("params.")) e.field.erase(0, 7);
    return field_error(e);
  }
  return json_response(200, *preview);
}

Outcome list_encoders(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  Json out = Json::array();
  for (const EncoderStatus& s : c.jobs.encoders()) out.push_back(encoder_json(c, s));
  return json_response(200, {{"encoders", out}});
}

Outcome get_encoder(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  const auto s = find_encoder(c, path.at("name"));
  if (!s) return no_encoder(path.at("name"));
  return json_response(200, encoder_json(c, *s));
}

Outcome create_job(ServiceContext& c, const Request& r, const Params&, const Params& query, const Caller& caller) {
  Query q{query, {}};
  const auto wait = wait_of(q, 0);
  q.no_others();
  const Json body = parse_body(r);
  const Fields f(body, "");
  JobRequest job;
  job.encoder = f.text("encoder");
  job.operation = f.text("operation");
  job.params = f.has("params") ? f.object("params") : Json::object();
  job.idempotency_key = f.text("idempotency_key", r.header("idempotency-key"));
  job.reference = f.text("reference", "");
  job.guest = f.text("guest", "");
  if (job.idempotency_key.size() > 200) f.refuse("idempotency_key", "it is longer than 200 characters");
  if (job.reference.size() > 200) f.refuse("reference", "it is longer than 200 characters");
  if (job.guest.size() > 200) f.refuse("guest", "it is longer than 200 characters");
  f.no_others();
  job.actor = caller.actor;
  job.role = caller.role;
  job.local_user = caller.local_user;
  return submit(c, std::move(job), wait);
}

Outcome list_jobs(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller& caller) {
  Query q{query, {}};
  JobFilter filter;
  filter.encoder = q.text("encoder");
  if (const auto s = q.text("state")) {
    filter.state = parse_job_state(*s);
    if (!filter.state)
      throw FieldRefused{{"state", "\"" + *s +
                                       "\" is no job state; give pending, processing, done, error, "
                                       "cancelled or interrupted"}};
  }
  filter.limit = static_cast<std::size_t>(q.number("limit", 1, 1000, 100));
  q.no_others();
  if (!may(caller.role, kEveryClientsJobs)) filter.actors = own_actors(caller);
  Json out = Json::array();
  for (const JobSnapshot& j : c.jobs.list(filter)) out.push_back(to_json(j));
  return json_response(200, {{"jobs", out}});
}

// The whole text has to be a number from 1 up: "12a" leaves end short of the text, "-1" does not
// parse as unsigned, and 0 is refused as no job's number. The exception is turned into a 400 by
// Api::route.
std::uint64_t job_id(const Params& path) {
  const std::string& t = path.at("id");
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
  if (t.empty() || ec != std::errc{} || end != t.data() + t.size() || id == 0)
    throw FieldRefused{{"id", "\"" + t + "\" is no job id; give the number POST /v1/jobs answered"}};
  return id;
}

bool own_or_may(const Caller& caller, const JobSnapshot& job) {
  if (may(caller.role, kEveryClientsJobs)) return true;
  const auto own = own_actors(caller);
  return std::ranges::find(own, job.request.actor) != own.end();
}

Response no_job(std::uint64_t id) {
  return error_response(
      404, "not_found", "id",
      "no job " + std::to_string(id) + " is held; older jobs are in GET /v1/journal?job=" + std::to_string(id));
}

Outcome get_job(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller& caller) {
  Query q{query, {}};
  const auto wait = wait_of(q, 0);
  q.no_others();
  const std::uint64_t id = job_id(path);
  const auto j = c.jobs.get(id);
  if (!j) return no_job(id);
  if (!own_or_may(caller, *j))
    return forbidden(c, caller, kEveryClientsJobs, "GET /v1/jobs/{id} of another client", "id");
  if (wait.count() == 0 || finished(j->state)) return job_response(200, *j);
  return Deferred{id, wait, [](const JobSnapshot& s) { return job_response(200, s); }};
}

Outcome cancel_job(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller& caller) {
  Query q{query, {}};
  q.no_others();
  const std::uint64_t id = job_id(path);
  if (const auto held = c.jobs.get(id); held && !own_or_may(caller, *held))
    return forbidden(c, caller, kEveryClientsJobs, "DELETE /v1/jobs/{id} of another client", "id");
  const auto j = c.jobs.cancel(id, caller.actor);
  if (!j) return j.error().kind == Refusal::Kind::NotFound ? no_job(id) : refusal_response(j.error());
  return job_response(200, *j);
}

// Answered with 501 rather than 404, so that a client can tell a service without rooms from a room
// that does not exist. GET /v1/service shows the same thing beforehand in "desk".
Response no_desk() {
  return error_response(501, "no_desk", "",
                        "rooms are kept by the desk layer, which this service was started without; configure the "
                        "hotel's rooms (see docs/service.md)");
}

Outcome list_rooms(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  if (!c.desk) return no_desk();
  return json_response(200, {{"rooms", c.desk->rooms()}});
}

Outcome room_keys(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  if (!c.desk) return no_desk();
  const auto keys = c.desk->room_keys(path.at("room"));
  if (!keys) return error_response(404, "not_found", "room", "the hotel has no room \"" + path.at("room") + "\"");
  return json_response(200, *keys);
}

Outcome import_rooms(ServiceContext& c, const Request& r, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  if (!c.desk) return no_desk();
  const Json body = parse_body(r);
  const Fields f(body, "");
  const std::string csv = f.text("csv");
  const bool replace_all = f.boolean("replace_all", false);
  f.no_others();
  const auto n = c.desk->import_rooms(csv, replace_all);
  if (!n) f.refuse("csv", n.error());
  return json_response(200, {{"imported", *n}, {"rooms", c.desk->rooms()}});
}

// The encoder of a request body {"encoder": ...} with nothing else but what read() takes.
Outcome read_card(ServiceContext& c, const Request& r, const Params&, const Params& query, const Caller& caller) {
  Query q{query, {}};
  const auto wait = wait_of(q, 10);
  q.no_others();
  const Json body = parse_body(r);
  const Fields f(body, "");
  JobRequest job{f.text("encoder"), "read_card", Json::object(), "", caller.actor, f.text("reference", "")};
  job.role = caller.role;
  job.local_user = caller.local_user;
  f.no_others();
  return submit(c, std::move(job), wait);
}

Outcome decode_card(ServiceContext&, const Request& r, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  q.no_others();
  const Json body = parse_body(r);
  const Fields f(body, "");
  const std::string data = f.text("data");
  f.no_others();
  const auto e = decode(data);
  if (!e) f.refuse("data", "\"" + data + "\" refused: " + e.error().message);
  return json_response(200, desk::json::card(*e));
}

Outcome journal(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  desk::JournalWords words;
  for (const auto& [name, word] : {std::pair{"encoder", &words.encoder},
                                   {"operation", &words.operation},
                                   {"state", &words.state},
                                   {"actor", &words.actor},
                                   {"reference", &words.reference},
                                   {"room", &words.room},
                                   {"job", &words.job},
                                   {"since", &words.since},
                                   {"until", &words.until},
                                   {"before", &words.before},
                                   {"after", &words.after}})
    *word = q.text(name);
  // The API's times without a Z are UTC too, as the journal keeps them.
  auto parsed = desk::journal_query(words, util::TimeZone::utc());
  if (!parsed) throw FieldRefused{{parsed.error().word, parsed.error().message}};
  JournalQuery& jq = *parsed;
  if (const auto f = q.text("finished")) {
    if (*f != "true" && *f != "false") throw FieldRefused{{"finished", "\"" + *f + "\" refused: give true or false"}};
    jq.finished_only = *f == "true";
  }
  jq.offset = static_cast<std::size_t>(q.number("offset", 0, 10'000'000, 0));
  jq.limit = static_cast<std::size_t>(q.number("limit", 1, 500, 50));
  q.no_others();
  // A page read by a cursor needs no total: counting is the one part that
  // grows with the history.
  jq.count = jq.before == 0 && !jq.oldest_first;
  const JournalPage page = c.jobs.journal().query(jq);
  Json answer = {{"offset", jq.offset}, {"limit", jq.limit}, {"entries", page.entries}};
  if (jq.count) answer["total"] = page.total;
  // The page after this one, whatever is journalled meanwhile: give it as
  // before, or as after when this page was read with after.
  if (page.next > 0) answer["next"] = page.next;
  return json_response(200, answer);
}

Outcome records(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller&) {
  Query q{query, {}};
  JournalQuery jq;
  jq.operation = "records";
  jq.encoder = q.text("encoder");
  jq.limit = static_cast<std::size_t>(q.number("limit", 1, 100, 10));
  q.no_others();
  if (jq.encoder && !find_encoder(c, *jq.encoder)) return no_encoder(*jq.encoder);
  jq.state = "done";
  Json downloads = Json::array();
  for (const Json& e : c.jobs.journal().query(jq).entries) {
    const Json& job = e["job"];
    downloads.push_back({{"job", job["id"]},
                         {"encoder", job["encoder"]},
                         {"finished", job["finished"]},
                         {"records", job["result"].value("records", Json::array())}});
  }
  return json_response(200, {{"downloads", downloads}});
}

Outcome download(ServiceContext& c, const Request& r, const Params&, const Params& query, const Caller& caller) {
  Query q{query, {}};
  const auto wait = wait_of(q, 0);
  q.no_others();
  const Json body = parse_body(r);
  const Fields f(body, "");
  JobRequest job{f.text("encoder"), "download_records",     Json::object(), f.text("idempotency_key", ""),
                 caller.actor,      f.text("reference", "")};
  job.role = caller.role;
  job.local_user = caller.local_user;
  if (f.has("max_records")) job.params["max_records"] = body["max_records"];
  f.no_others();
  return submit(c, std::move(job), wait);
}

// ---- Emulator ----------------------------------------------------------------

// Every emulator route's checks: no query parameters, the emulated drivers
// loaded, an encoder of this service (its kind given back).
std::optional<Response> emulator_refusal(ServiceContext& c, const Params& path, const Params& query,
                                         EncoderKind& kind) {
  Query q{query, {}};
  q.no_others();
  const std::string& name = path.at("encoder");
  if (!c.emulator)
    return error_response(
        404, "no_emulator", "",
        "the emulator's controls are served only with the emulated drivers (service.emulator = true)");
  const auto e = c.jobs.encoder(name);
  if (!e) return no_encoder(name);
  kind = e->kind;
  return std::nullopt;
}

// An empty why means success. Otherwise the body is dropped and the reason is answered with 500,
// so callers can build the success body without looking at the outcome first.
Response emulator_done(const std::string& why, Json body) {
  if (!why.empty()) return error_response(500, "emulator", "", why);
  return json_response(200, body);
}

// Nothing means that the field was left out, which callers treat as allowed; a field that is there
// but malformed throws. N is the exact length: for 4 bytes the message asks for 8 hex digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> bytes_field(const Fields& f, std::string_view key) {
  if (!f.has(key)) return std::nullopt;
  const std::string text = f.text(key);
  const auto b = parse_hex(text);
  if (!b || b->size() != N)
    f.refuse(key, "\"" + text + "\" refused: give " + std::to_string(N) + " bytes as " + std::to_string(2 * N) +
                      " hex digits");
  std::array<std::uint8_t, N> out{};
  // Stays inside out because the size was compared with N above.
  std::ranges::copy(*b, out.begin());
  return out;
}

// The emulator's state, or the answer saying why it could not be read.
std::expected<Json, Response> state_of(ServiceContext& c, EncoderKind kind) {
  std::string why;
  const auto state = c.emulator->state(kind, why);
  if (!state) return std::unexpected(emulator_done(why, nullptr));
  // Parses without exceptions, so text that is no JSON gives a discarded value and not an error.
  // staged_in tests for an object before it looks inside for that reason.
  return Json::parse(*state, nullptr, false);
}

Outcome emulator_state(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const auto state = state_of(c, kind);
  if (!state) return state.error();
  return json_response(200, *state);
}

Outcome place_card(ServiceContext& c, const Request& r, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const Json body = r.body.empty() ? Json::object() : parse_body(r);
  const Fields f(body, "");
  const auto image = bytes_field<20>(f, "image");
  const auto serial = bytes_field<4>(f, "serial");
  f.no_others();
  const std::string why = c.emulator->place_card(kind, image, serial);
  if (why.empty())
    c.events.publish("card_placed",
                     {{"encoder", path.at("encoder")}, {"image", image ? hex_text(*image) : std::string(40, '0')}});
  return emulator_done(why, {{"encoder", path.at("encoder")}, {"card", "placed"}});
}

Outcome remove_card(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const std::string why = c.emulator->remove_card(kind);
  if (why.empty()) c.events.publish("card_removed", {{"encoder", path.at("encoder")}});
  return emulator_done(why, {{"encoder", path.at("encoder")}, {"card", "removed"}});
}

Outcome add_records(ServiceContext& c, const Request& r, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const Json body = parse_body(r);
  const Fields f(body, "");
  const Json& list = body.contains("records") ? body["records"] : Json();
  f.has("records");
  f.no_others();
  if (!list.is_array() || list.empty() || list.size() > 256)
    f.refuse("records", "give a list of 1 to 256 records, each 37 bytes as 74 hex digits");
  std::vector<std::array<std::uint8_t, 37>> recs;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto b = list[i].is_string() ? parse_hex(list[i].get<std::string>()) : Result<std::vector<std::uint8_t>>();
    if (!list[i].is_string() || !b || b->size() != 37)
      f.refuse("records[" + std::to_string(i) + "]", "give 37 bytes as 74 hex digits");
    recs.emplace_back();
    std::ranges::copy(*b, recs.back().begin());
  }
  return emulator_done(c.emulator->add_records(kind, recs), {{"encoder", path.at("encoder")}, {"added", recs.size()}});
}

// Faults are named as the emulator's state file names them; the answer and the
// faults_staged event give what is staged after the change, in that order.
Json faults_answer(const std::string& encoder, const std::vector<std::string_view>& staged) {
  Json names = Json::array();
  for (const std::string_view f : kEmulatorFaults)
    if (std::ranges::find(staged, f) != staged.end()) names.push_back(f);
  return {{"encoder", encoder}, {"faults", names}};
}

Response faults_changed(ServiceContext& c, const std::string& encoder, const std::string& why,
                        const std::vector<std::string_view>& staged) {
  const Json answer = faults_answer(encoder, staged);
  // The event and the answer share one body, so a listener and the caller see the same list. On
  // failure nothing is published, as nothing was changed.
  if (why.empty()) c.events.publish("faults_staged", answer);
  return emulator_done(why, answer);
}

// The faults the emulator's state holds, in kEmulatorFaults' order.
std::vector<std::string_view> staged_in(const Json& state) {
  // Stands in when the state has no usable "faults" object, so the search below finds nothing. It
  // has to be declared before the reference that may bind to it.
  const Json none = Json::object();
  const Json& faults =
      state.is_object() && state.contains("faults") && state["faults"].is_object() ? state["faults"] : none;
  std::vector<std::string_view> staged;
  // Goes through the known names and not the state's keys, so a name outside kEmulatorFaults is
  // left out. The views collected point at that table, so they stay valid after the state is gone.
  for (const std::string_view f : kEmulatorFaults)
    if (const auto it = faults.find(f); it != faults.end() && it->is_boolean() && it->get<bool>()) staged.push_back(f);
  return staged;
}

// A reset empties the card slot and clears the staged faults: both are
// published, the faults only when some were staged.
Outcome reset_emulator(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const auto before = state_of(c, kind);
  const bool had_faults = before && !staged_in(*before).empty();
  const std::string why = c.emulator->reset(kind);
  if (why.empty()) {
    c.events.publish("card_placed", {{"encoder", path.at("encoder")}, {"image", std::string(40, '0')}});
    if (had_faults) c.events.publish("faults_staged", faults_answer(path.at("encoder"), {}));
  }
  return emulator_done(why, {{"encoder", path.at("encoder")}, {"reset", true}});
}

std::string fault_names() {
  std::string out;
  for (const std::string_view f : kEmulatorFaults) out += (out.empty() ? "" : ", ") + std::string(f);
  return out;
}

Outcome list_faults(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const auto state = state_of(c, kind);
  if (!state) return state.error();
  return json_response(200, faults_answer(path.at("encoder"), staged_in(*state)));
}

Outcome stage_faults(ServiceContext& c, const Request& r, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  const Json body = parse_body(r);
  const Fields f(body, "");
  const bool given = f.has("faults");
  f.no_others();
  const std::string accepted =
      "give a list of the faults to stage, each once, of " + fault_names() + " ([] clears them)";
  if (!given) f.refuse("faults", "it is missing; " + accepted);
  const Json& list = body["faults"];
  if (!list.is_array()) f.refuse("faults", "it is no list; " + accepted);
  std::vector<std::string_view> staged;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string key = "faults[" + std::to_string(i) + "]";
    if (!list[i].is_string()) f.refuse(key, "it is no text; give a fault's name, one of " + fault_names());
    const std::string name = list[i].get<std::string>();
    const auto known = std::ranges::find(kEmulatorFaults, name);
    if (known == kEmulatorFaults.end())
      f.refuse(key, "\"" + name + "\" is no fault of the emulated encoder; give one of " + fault_names());
    if (std::ranges::find(staged, *known) != staged.end())
      f.refuse(key, "\"" + name + "\" is named twice; name each fault once");
    staged.push_back(*known);
  }
  return faults_changed(c, path.at("encoder"), c.emulator->stage_faults(kind, staged), staged);
}

Outcome clear_faults(ServiceContext& c, const Request&, const Params& path, const Params& query, const Caller&) {
  EncoderKind kind{};
  if (auto refused = emulator_refusal(c, path, query, kind)) return *refused;
  return faults_changed(c, path.at("encoder"), c.emulator->stage_faults(kind, {}), {});
}

// The WebSocket route: the server upgrades it; a plain GET is told so.
Outcome events_without_upgrade(ServiceContext&, const Request&, const Params&, const Params&, const Caller&) {
  return error_response(426, "upgrade_required", "", "GET /v1/events is a WebSocket; connect with a WebSocket client");
}

web::Request web_request(const Request& r) {
  std::string upgrade = r.header("upgrade");
  for (char& ch : upgrade) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return {r.method,
          r.target,
          r.header("host"),
          r.header("origin"),
          r.header("cookie"),
          upgrade == "websocket",
          r.header("if-none-match")};
}

// The desk's response keeps its content type apart from its headers; it is added to them only when
// set, so an empty one does not produce an empty header.
Response from_web(web::Response w) {
  if (!w.content_type.empty()) w.headers.emplace_back("Content-Type", std::move(w.content_type));
  return {w.status, std::move(w.headers), std::move(w.body)};
}

// `kelbra desk`: a one-time sign-in link for the token's own name. Not from a
// desk session: a link made there would outlive its sign-out.
Outcome desk_link(ServiceContext& c, const Request&, const Params&, const Params& query, const Caller& caller) {
  Query q{query, {}};
  q.no_others();
  if (!c.web) return error_response(501, "no_web_desk", "", "this service was started without the web desk");
  if (caller.token_id.empty())
    return error_response(403, "forbidden", "Authorization",
                          "a sign-in link is made with a token (kelbra desk), not from the desk's page");
  return from_web(c.web->link_for(caller.token_id));
}

const std::vector<Route>& table() {
  static const std::vector<Route> t = {
      {{"GET", "/healthz", "Whether the service runs (no token; this computer only)", std::nullopt}, live},
      {{"GET", "/readyz",
        "Whether the service takes jobs with every required front end up (no token; this computer only)", std::nullopt},
       ready},
      {{"GET", "/metrics", "The service's metrics in the Prometheus text format", kMetricsReader}, metrics},
      {{"GET", "/v1/service", "The service's version, the operations it runs, the token's name", Role::Clerk},
       service_info},
      {{"GET", "/v1/encoders", "Every encoder with its queue", Role::Clerk}, list_encoders},
      {{"GET", "/v1/encoders/{name}", "One encoder with its queue", Role::Clerk}, get_encoder},
      {{"POST", "/v1/jobs", "Queue a job on an encoder", Role::Clerk}, create_job},
      {{"GET", "/v1/jobs", "Jobs held by the service, newest first", Role::Clerk}, list_jobs},
      {{"GET", "/v1/jobs/{id}", "One job", Role::Clerk}, get_job},
      {{"DELETE", "/v1/jobs/{id}", "Cancel a pending job or one waiting for its card", Role::Clerk}, cancel_job},
      {{"GET", "/v1/rooms", "The hotel's rooms", Role::Clerk}, list_rooms},
      {{"PUT", "/v1/rooms", "Import the hotel's rooms (CSV: room, lock, building, floor)", Role::Admin}, import_rooms},
      {{"GET", "/v1/rooms/{room}/keys", "The keys issued for a room", Role::Clerk}, room_keys},
      {{"GET", "/v1/keys/preview", "What a room key would hold (its validity), reckoned without writing", Role::Clerk},
       key_preview},
      {{"POST", "/v1/cards/read", "Read the card on an encoder (a read_card job)", Role::Clerk}, read_card},
      {{"POST", "/v1/cards/decode", "Explain a card image or card data string", Role::Clerk}, decode_card},
      {{"GET", "/v1/journal", "The journal of job state changes, with filters and paging", Role::Clerk}, journal},
      {{"GET", "/v1/records", "Opening records downloaded so far", Role::Manager}, records},
      {{"POST", "/v1/records/download", "Download opening records (a download_records job)", Role::Manager}, download},
      {{"GET", "/v1/emulator/{encoder}", "The emulated encoder's state", Role::Engineer}, emulator_state},
      {{"POST", "/v1/emulator/{encoder}/card", "Place a card on the emulated encoder", Role::Engineer}, place_card},
      {{"DELETE", "/v1/emulator/{encoder}/card", "Remove the card from the emulated encoder", Role::Engineer},
       remove_card},
      {{"POST", "/v1/emulator/{encoder}/records", "Queue opening records on the emulated encoder", Role::Engineer},
       add_records},
      {{"POST", "/v1/emulator/{encoder}/reset", "Reset the emulated encoder", Role::Engineer}, reset_emulator},
      {{"GET", "/v1/emulator/{encoder}/faults", "The faults staged on the emulated encoder", Role::Engineer},
       list_faults},
      {{"PUT", "/v1/emulator/{encoder}/faults", "Stage faults on the emulated encoder, replacing those staged",
        Role::Engineer},
       stage_faults},
      {{"DELETE", "/v1/emulator/{encoder}/faults", "Clear the faults staged on the emulated encoder", Role::Engineer},
       clear_faults},
      {{"GET", "/v1/events", "WebSocket stream of events", Role::Clerk}, events_without_upgrade},
      {{"POST", "/v1/desk/links", "A one-time sign-in link for the web desk, for the token", Role::Clerk}, desk_link},
  };
  return t;
}

// Starts at 1 to skip the leading slash. "/v1/jobs" gives v1 and jobs; "/v1/jobs/" gives a third,
// empty segment, so it does not count as the same path. The views point into path, which has to
// outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The path parameters when the path fits the pattern.
std::optional<Params> fit(std::string_view pattern, std::string_view path) {
  // Splits before decoding, so an escaped slash stays inside its segment: /v1/rooms/A%2F1/keys has
  // four segments and gives the room "A/1".
  const auto p = segments(pattern), s = segments(path);
  if (p.size() != s.size()) return std::nullopt;
  Params out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i].starts_with('{')) {
      // An empty value would match no encoder, job or room, so "/v1/jobs/" is treated as an
      // unknown route. A bad escape below ends the same way, as a path that does not fit, while
      // one in the query answers 400.
      if (s[i].empty()) return std::nullopt;
      const auto v = percent_decoded(s[i]);
      if (!v) return std::nullopt;
      // Cuts off the braces: "{id}" has size 4, so 2 characters from position 1 give "id".
      out[std::string(p[i].substr(1, p[i].size() - 2))] = *v;
    } else if (p[i] != s[i]) {
      return std::nullopt;
    }
  }
  return out;
}

// "a=1&&b" gives a as "1" and b as "", since empty pairs are skipped and a name without = has an
// empty value. Only the first = separates, so a value may contain more of them. When a name is
// repeated, the last value wins.
std::optional<Params> parse_query(std::string_view q) {
  Params out;
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const auto k = percent_decoded(pair.substr(0, eq));
    // Split first, then decoded, so %26 and %3D can stand for & and = within a value.
    const auto v = percent_decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out[*k] = *v;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Response error_response(int status, std::string_view code, std::string_view field, std::string_view message) {
  Json e = {{"status", status}, {"code", code}, {"message", message}};
  // An empty field is left out and not sent as "", so clients can test for the key to see whether
  // one part of the request was at fault.
  if (!field.empty()) e["field"] = field;
  return json_response(status, {{"error", e}});
}

// Copies the public part of the table once, so callers see method, path and description but not
// the handlers.
const std::vector<RouteInfo>& routes() {
  static const std::vector<RouteInfo> r = [] {
    std::vector<RouteInfo> out;
    for (const Route& route : table()) out.push_back(route.info);
    return out;
  }();
  return r;
}

Api::Api(ServiceContext& ctx) : Api(ctx, ctx.settings, Serves::Api) {}

Api::Api(ServiceContext& ctx, const ServiceSettings& listening, Serves serves)
    : ctx_(ctx), listening_(listening), serves_(serves) {}

bool Api::host_allowed(std::string_view host) const {
  std::string name = lower(host);
  const std::string port = ":" + std::to_string(listening_.port);
  if (name.ends_with(port)) name.resize(name.size() - port.size());
  if (name.empty()) return false;
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  if (serves_ == Serves::MetricsOnly) return false;
  for (const std::string& a : listening_.listen)
    if (name == lower(a) || name == "[" + lower(a) + "]") return true;
  for (const std::string& h : ctx_.settings.hosts)
    if (name == lower(h)) return true;
  return false;
}

bool Api::origin_allowed(std::string_view origin) const {
  const std::string o = lower(origin);
  const std::string port = ":" + std::to_string(listening_.port);
  // The service's own pages (same origin) and the configured list.
  for (const char* own : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
    if (o == own + port) return true;
  for (const std::string& a : ctx_.settings.allowed_origins)
    if (o == lower(a)) return true;
  return false;
}

// Sends back the caller's own origin rather than a wildcard, and Vary tells caches that the answer
// depends on it. Api::handle also reads an empty result as "no allowed origin".
Headers Api::cors(const Request& request) const {
  const std::string origin = request.header("origin");
  if (origin.empty() || !origin_allowed(origin)) return {};
  return {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
}

namespace {

// The Authorization header's token; browsers cannot set a WebSocket's
// headers, so its token may come as the subprotocol "bearer.<token>".
std::string bearer_token(const Request& r) {
  std::string token;
  const std::string auth = r.header("authorization");
  // The scheme may be in any case. "Bearer " is 7 characters, so the size test leaves the token
  // empty when nothing follows it.
  if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer ") token = auth.substr(7);
  // Looks at the subprotocols only when the Authorization header gave no token, so the header wins
  // if both are sent.
  if (token.empty()) {
    const std::string protocols = r.header("sec-websocket-protocol");
    for (std::size_t at = 0; at < protocols.size();) {
      // Without another comma the end is the size of the text, and at then moves past it, which
      // ends the loop. For "events, bearer.abc" the second turn trims the space and gives "abc".
      const std::size_t comma = std::min(protocols.find(',', at), protocols.size());
      std::string_view p = std::string_view(protocols).substr(at, comma - at);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      if (p.starts_with("bearer.")) token = std::string(p.substr(7));
      at = comma + 1;
    }
  }
  return token;
}

// Looks only for the cookie's name, to choose which check applies. Whether its session is valid is
// decided by the desk in admit.
bool desk_cookie(const ServiceContext& c, const Request& r) {
  return c.web && r.header("cookie").find(std::string(web::kCookie) + "=") != std::string::npos;
}

}  // namespace

Api::Standing Api::standing(const Request& r) const {
  const std::string token = bearer_token(r);
  if (token.empty() && desk_cookie(ctx_, r))
    return {[web = ctx_.web, cookie = r.header("cookie")] { return web->still_signed_in(cookie); },
            "You are signed out. Open the desk's shortcut again, or ask the manager for a new sign-in link."};
  return {[&tokens = ctx_.tokens, token] { return !token.empty() && tokens.verify(token).has_value(); },
          "The token was revoked or has expired; ask for a new one (kelbra token add NAME)."};
}

std::optional<Response> Api::misdirected(const Request& r) const {
  if (!host_allowed(r.header("host")))
    return error_response(421, "misdirected", "Host",
                          "this service does not answer to the host \"" + r.header("host") +
                              "\"; use 127.0.0.1 or localhost, or add the name to service.hosts");
  const std::string origin = r.header("origin");
  if (!origin.empty() && !origin_allowed(origin))
    return error_response(
        403, "forbidden_origin", "Origin",
        "pages from " + origin + " may not call this service; add the origin to service.allowed_origins");
  return std::nullopt;
}

std::expected<Caller, Response> Api::admit(const Request& r) const {
  if (auto refused = misdirected(r)) return std::unexpected(std::move(*refused));
  if (serves_ == Serves::MetricsOnly)
    return std::unexpected(error_response(404, "not_found", "", "this port serves GET /metrics only"));
  // The local socket: the system says who connected; the configuration
  // says what they may do. A token sent along changes nothing.
  if (r.local_peer) {
    const LocalPeer& peer = *r.local_peer;
    if (const auto role = ctx_.settings.local_role(peer.user, peer.groups)) return Caller{peer.user, *role, {}, true};
    return std::unexpected(
        error_response(403, "no_local_role", "local_roles",
                       "the user " + peer.user +
                           " of this computer has no role in [service] local_roles of the key service's "
                           "configuration; add \"user:" +
                           peer.user +
                           "\" = \"clerk\" (or one of their groups) there and restart the "
                           "service, or use the encoder through a token"));
  }
  const std::string token = bearer_token(r);
  const auto unauthorized = [](std::string_view why) {
    Response u = error_response(401, "unauthorized", "Authorization", why);
    u.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kelbra\"");
    return std::unexpected(std::move(u));
  };
  // No token but the web desk's cookie: the desk's own gate decides
  // (its session, and the service's own Origin for what changes state).
  if (token.empty() && desk_cookie(ctx_, r)) {
    const web::Gate gate = ctx_.web->check(web_request(r));
    switch (gate.kind) {
      case web::Gate::Kind::Allowed: return Caller{gate.actor, parse_role(gate.role).value_or(Role::Clerk), {}};
      case web::Gate::Kind::NoSession:
        return std::unexpected(error_response(401, "signed_out", "Cookie", gate.message));
      case web::Gate::Kind::ForeignOrigin:
        return std::unexpected(error_response(403, "forbidden_origin", "Origin", gate.message));
    }
  }
  if (token.empty())
    return unauthorized("no token was given; send Authorization: Bearer <token> (make one with kelbra token add NAME)");
  auto holder = ctx_.tokens.verify(token);
  if (!holder) return unauthorized(holder.error().message);
  return Caller{holder->name, holder->role, holder->id};
}

// service.metrics_listen: a local Prometheus scrapes here without a token.
Outcome Api::metrics_only(const Request& r) const {
  if (auto refused = misdirected(r)) return *refused;
  const std::string_view target = r.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics")
    return error_response(404, "not_found", "", "this port serves GET /metrics only; the API is on service.port");
  if (r.method != "GET" && r.method != "HEAD") {
    Response resp = error_response(405, "method_not_allowed", "", r.method + " is not answered here; use GET");
    resp.headers.emplace_back("Allow", "GET");
    return resp;
  }
  if (!r.from_loopback)
    return error_response(403, "not_this_computer", "", "/metrics on this port answers this computer only");
  return metrics(ctx_, r, {}, {}, Caller{});
}

Outcome Api::handle(const Request& r) {
  if (serves_ == Serves::MetricsOnly) return metrics_only(r);
  // The health checks first: for this computer's monitor, without a token.
  const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
  if (std::ranges::any_of(table(),
                          [path](const Route& route) { return !route.info.least && fit(route.info.path, path); })) {
    if (auto refused = misdirected(r)) return *refused;
    if (!r.from_loopback)
      return error_response(403, "not_this_computer", "",
                            std::string(path) +
                                " answers this computer only; from elsewhere ask GET /v1/service "
                                "with a token");
    return route(r, Caller{});
  }
  // Everything else outside /v1 is the web desk's: the page, its sign-in and sign-out.
  if (ctx_.web && !r.target.starts_with("/v1/") && r.target != "/v1")
    if (auto page = ctx_.web->handle(web_request(r))) return from_web(std::move(*page));
  const Headers cors_only = cors(r);
  Headers cors_headers = cors_only;
  for (const auto& h : web::security_headers()) cors_headers.push_back(h);
  auto with_cors = [&](Outcome o) -> Outcome {
    if (auto* resp = std::get_if<Response>(&o)) {
      resp->headers.insert(resp->headers.end(), cors_headers.begin(), cors_headers.end());
    } else {
      auto& d = std::get<Deferred>(o);
      d.render = [render = std::move(d.render), cors_headers](const JobSnapshot& j) {
        Response resp = render(j);
        resp.headers.insert(resp.headers.end(), cors_headers.begin(), cors_headers.end());
        return resp;
      };
    }
    return o;
  };
  // A browser's preflight carries no token: answered for allowed origins only.
  if (r.method == "OPTIONS") {
    if (!host_allowed(r.header("host")) || cors_only.empty()) {
      auto refused = admit(r);
      if (!refused) return refused.error();
    }
    Response pre{204, cors_headers, ""};
    pre.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE");
    pre.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, Idempotency-Key");
    pre.headers.emplace_back("Access-Control-Max-Age", "600");
    return pre;
  }
  auto caller = admit(r);
  if (!caller) return with_cors(caller.error());
  return with_cors(route(r, *caller));
}

Outcome Api::route(const Request& r, const Caller& caller) {
  const std::string_view target = r.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const auto query = parse_query(question == std::string_view::npos ? "" : target.substr(question + 1));
  if (!query) return error_response(400, "bad_request", "query", "the query holds a bad %-escape");
  bool path_known = false;
  for (const Route& route : table()) {
    const auto params = fit(route.info.path, path);
    if (!params) continue;
    path_known = true;
    // HEAD is GET without the body (the server leaves it out).
    if (route.info.method != r.method && !(r.method == "HEAD" && route.info.method == "GET")) continue;
    if (route.info.least && !may(caller.role, *route.info.least))
      return forbidden(ctx_, caller, *route.info.least,
                       std::string(route.info.method) + " " + std::string(route.info.path), "");
    try {
      return route.handle(ctx_, r, *params, *query, caller);
    } catch (const FieldRefused& e) {
      return field_error(e.error);
    }
  }
  if (path_known) {
    std::string allowed;
    for (const Route& route : table())
      if (fit(route.info.path, path)) allowed += (allowed.empty() ? "" : ", ") + std::string(route.info.method);
    Response resp = error_response(405, "method_not_allowed", "", r.method + " is not answered here; use " + allowed);
    resp.headers.emplace_back("Allow", allowed);
    return resp;
  }
  return error_response(404, "not_found", "", "no route " + std::string(path) + "; see docs/api/openapi.yaml");
}

std::vector<std::string> own_actors(const Caller& caller) {
  std::string name = caller.actor;
  if (name.starts_with("web:")) name.erase(0, 4);
  return {name, "web:" + name};
}

EventFilter::EventFilter(const Caller& caller)
    : all_(may(caller.role, kEveryClientsJobs)), actors_(own_actors(caller)) {}

bool EventFilter::passes(std::string_view type, const Json& data) {
  if (all_ || !data.is_object() || !data.contains("job")) return true;  // an encoder's event
  const Json& job = data["job"];
  const std::lock_guard lock(mutex_);
  if (type == "job" && job.is_object()) {
    const auto id = job.value("id", std::uint64_t{0});
    if (std::ranges::find(actors_, job.value("actor", std::string())) == actors_.end()) return false;
    own_jobs_.insert(id);
    return true;
  }
  // key_issued, download_progress, card_wait: their job's state change came first.
  return job.is_number_unsigned() && own_jobs_.contains(job.get<std::uint64_t>());
}

}  // namespace kelbra::service::http
