// Jobs, their states and their JSON.
#include "service/job.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "util/calendar.hpp"

namespace kelbra::service {

namespace {
constexpr std::array<std::string_view, 6> kStateNames = {"pending", "processing", "done",
                                                         "error",   "cancelled",  "interrupted"};
}

std::string_view name_of(JobState s) { return kStateNames[static_cast<std::size_t>(s)]; }

std::optional<JobState> parse_job_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == name) return static_cast<JobState>(i);
  return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> parse_utc(std::string_view text) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string t(text);
  // All seven numbers must be read. The empty text of a time not yet set converts none and gives
  // nothing.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return std::nullopt;
  const year_month_day day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses dates the calendar lacks, such as 2026-02-30.
  if (!day.ok()) return std::nullopt;
  return sys_days{day} + hours{h} + minutes{mi} + seconds{sec} + milliseconds{ms};
}

std::string utc_text(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const util::CalendarTime utc = util::utc_fields(t);
  if (utc.year < 0 || utc.year > 9999) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.year, utc.month, utc.day, utc.hour,
                  utc.minute, utc.second, static_cast<int>(ms));
    return text;
  }
  // Every entry and reply writes several of these: no formatting by printf.
  std::string text = "0000-00-00T00:00:00.000Z";
  const auto put = [&text](std::size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, utc.year, 4);
  put(5, utc.month, 2);
  put(8, utc.day, 2);
  put(11, utc.hour, 2);
  put(14, utc.minute, 2);
  put(17, utc.second, 2);
  put(20, static_cast<int>(ms), 3);
  return text;
}

Json to_json(const JobSnapshot& job) {
  Json j = {{"id", job.id},
            {"encoder", job.request.encoder},
            {"operation", job.request.operation},
            {"params", job.request.params},
            {"state", name_of(job.state)},
            {"actor", job.request.actor},
            {"reference", job.request.reference},
            {"idempotency_key", job.request.idempotency_key},
            {"created", job.created},
            {"started", job.started},
            {"finished", job.finished},
            {"result", *job.result},
            {"error", nullptr}};
  if (job.error) j["error"] = {{"code", job.error->code}, {"message", job.error->message}};
  return j;
}

namespace {

void add_text(std::string& out, std::string_view key, std::string_view text) {
  out += '"';
  out += key;
  out += "\":";
  // Names, states and times are plain: they need no escaping. Anything else
  // is written (and its UTF-8 checked) as every JSON text of the job is.
  if (std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; })) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json_text(Json(text));
  }
  out += ',';
}

}  // namespace

std::string job_text(const JobSnapshot& job) {
  std::string out = R"({"id":)" + std::to_string(job.id) + ',';
  out.reserve(512);
  add_text(out, "encoder", job.request.encoder);
  add_text(out, "operation", job.request.operation);
  out += R"("params":)";
  out += job.params_text ? *job.params_text : json_text(job.request.params);
  out += ',';
  add_text(out, "state", name_of(job.state));
  add_text(out, "actor", job.request.actor);
  add_text(out, "reference", job.request.reference);
  add_text(out, "idempotency_key", job.request.idempotency_key);
  add_text(out, "created", job.created);
  add_text(out, "started", job.started);
  add_text(out, "finished", job.finished);
  out += R"("result":)" + job.result.text() + R"(,"error":)";
  if (job.error)
    out +=
        R"({"code":)" + std::to_string(job.error->code) + R"(,"message":)" + json_text(Json(job.error->message)) + '}';
  else
    out += "null";
  out += '}';
  return out;
}

// Fields read with at() are required; those read with value() may be missing and take the default.
// A field of the wrong type throws in either case, and the whole entry is then refused.
std::optional<JobSnapshot> job_from_json(const Json& j) {
  try {
    JobSnapshot s;
    s.id = j.at("id").get<std::uint64_t>();
    s.request.encoder = j.at("encoder").get<std::string>();
    s.request.operation = j.at("operation").get<std::string>();
    s.request.params = j.at("params");
    const auto state = parse_job_state(j.at("state").get<std::string>());
    if (!state) return std::nullopt;
    s.state = *state;
    s.request.actor = j.value("actor", "");
    s.request.reference = j.value("reference", "");
    s.request.idempotency_key = j.value("idempotency_key", "");
    s.created = j.value("created", "");
    s.started = j.value("started", "");
    s.finished = j.value("finished", "");
    s.result = j.value("result", Json());
    // A job without an error carries null here, which leaves the optional empty.
    if (const auto e = j.find("error"); e != j.end() && e->is_object())
      s.error = JobError{e->value("code", 0), e->value("message", "")};
    return s;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelbra::service
