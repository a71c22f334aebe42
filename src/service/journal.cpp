#include "service/journal.hpp"

#include <cstdio>
#include <deque>
#include <fstream>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kelbra::service {

namespace {

// What was already handed to the system (fflush) goes to the disk itself.
bool flush_to_disk(std::FILE* f) {
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return fdatasync(fileno(f)) == 0;
#endif
}

// Job entries {"at", "job"} and dispatch entries {"at", "dispatched", "boot"}.
template <typename F>
void each_entry(const std::filesystem::path& file, F&& f) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line cut short by a crash is skipped; the lines around it stand.
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) continue;
    if (!entry.contains("job") && !entry.contains("dispatched")) continue;
    f(std::move(entry));
  }
}

bool field_is(const Json& job, const char* key, const std::optional<std::string>& want) {
  return !want || (job.contains(key) && job[key].is_string() && job[key].get<std::string>() == *want);
}

}  // namespace

bool matches(const JournalQuery& q, const Json& entry) {
  const Json& job = entry["job"];
  if (q.job && job.value("id", std::uint64_t{0}) != *q.job) return false;
  if (q.finished_only) {
    const auto state = parse_job_state(job.value("state", ""));
    if (!state || !finished(*state)) return false;
  }
  if (q.room) {
    const auto params = job.find("params");
    if (params == job.end() || !params->is_object() || params->value("room", "") != *q.room) return false;
  }
  const std::string at = entry.value("at", "");
  if (!q.since.empty() && at < q.since) return false;
  if (!q.until.empty() && at.compare(0, q.until.size(), q.until) > 0) return false;
  return field_is(job, "encoder", q.encoder) && field_is(job, "operation", q.operation) &&
         field_is(job, "state", q.state) && field_is(job, "actor", q.actor) &&
         field_is(job, "reference", q.reference);
}

std::string boot_identity() {
#ifdef _WIN32
  const auto up = std::chrono::milliseconds(GetTickCount64());
  const auto booted = std::chrono::system_clock::now() - up;
  return "started:" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(booted.time_since_epoch()).count());
#else
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
#endif
}

bool same_boot(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;  // unknown: assume the worst
  constexpr std::string_view kStarted = "started:";
  if (a.starts_with(kStarted) && b.starts_with(kStarted)) {
    // Start times worked out from the uptime move with clock corrections;
    // no computer restarts within a minute of its last start and loses power.
    try {
      return std::abs(std::stoll(a.substr(kStarted.size())) - std::stoll(b.substr(kStarted.size()))) <= 60;
    } catch (const std::exception&) {
      return false;
    }
  }
  return a == b;
}

FileJournal::FileJournal(std::filesystem::path file) : file_(std::move(file)) {}

FileJournal::~FileJournal() {
  if (out_) std::fclose(out_);
}

namespace {

void add_job_line(std::string& out, const std::string& at, const std::string& job) {
  out += R"({"at":")";
  out += at;
  out += R"(","job":)";
  out += job;
  out += "}\n";
}

void add_dispatch_line(std::string& out, const std::string& at, std::span<const std::uint64_t> jobs) {
  static const std::string boot = Json(boot_identity()).dump();
  out += R"({"at":")";
  out += at;
  out += R"(","dispatched":[)";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(jobs[i]);
  }
  out += R"(],"boot":)";
  out += boot;
  out += "}\n";
}

}  // namespace

bool JobJournal::write(const Lines& lines) {
  bool ok = true;
  for (const std::string& job : lines.jobs) ok = record_text(job) && ok;
  if (!lines.dispatched.empty()) ok = dispatch(lines.dispatched) && ok;
  return ok;
}

bool FileJournal::record_text(const std::string& job) {
  std::string line;
  add_job_line(line, utc_now(), job);
  return append(line);
}

bool FileJournal::dispatch(std::span<const std::uint64_t> jobs) {
  std::string line;
  add_dispatch_line(line, utc_now(), jobs);
  return append(line);
}

bool FileJournal::write(const Lines& lines) {
  const std::string at = utc_now();
  // Kept from one write to the next: a block this size is not one the
  // allocator hands out without a lock.
  thread_local std::string text;
  text.clear();
  for (const std::string& job : lines.jobs) add_job_line(text, at, job);
  if (!lines.dispatched.empty()) add_dispatch_line(text, at, lines.dispatched);
  return text.empty() || append(text);
}

bool FileJournal::append(const std::string& lines) {
  const std::lock_guard lock(mutex_);
  if (!out_) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    out_ = std::fopen(file_.string().c_str(), "ab");
    if (!out_) return false;
  }
  if (std::fwrite(lines.data(), 1, lines.size(), out_) != lines.size() || std::fflush(out_) != 0) return false;
  ++appended_;
  return true;
}

// Only dispatches are waited for: a pending entry lost with the power was
// never run, and a lost outcome reads back as interrupted, the cautious
// answer. Appending goes on meanwhile.
bool FileJournal::sync() {
  std::uint64_t wanted = 0;
  std::FILE* out = nullptr;
  {
    const std::lock_guard lock(mutex_);
    wanted = appended_;
    out = out_;
  }
  if (!out) return wanted == 0;
  const std::lock_guard flushing(sync_mutex_);
  if (synced_ >= wanted) return true;  // a flush that began after our lines covered them
  std::uint64_t covered = 0;
  {
    const std::lock_guard lock(mutex_);
    covered = appended_;
  }
  if (!flush_to_disk(out)) return false;
  synced_ = covered;
  return true;
}

JournalStart FileJournal::start(std::size_t recent, const std::string& keyed_since) {
  const std::lock_guard lock(mutex_);
  JournalStart s;
  std::map<std::uint64_t, JobSnapshot> unfinished, latest, keyed;
  std::map<std::uint64_t, std::string> dispatched;  // job -> the boot it was dispatched in
  each_entry(file_, [&](Json entry) {
    if (const auto d = entry.find("dispatched"); d != entry.end()) {
      if (!d->is_array()) return;
      const std::string boot = entry.value("boot", "");
      for (const Json& id : *d)
        if (id.is_number_unsigned()) dispatched[id.get<std::uint64_t>()] = boot;
      return;
    }
    auto job = job_from_json(entry["job"]);
    if (!job) return;
    s.last_id = std::max(s.last_id, job->id);
    if (finished(job->state)) {
      unfinished.erase(job->id);
      // Times compare as text: every snapshot writes the same fixed shape.
      if (!job->request.idempotency_key.empty() && job->created >= keyed_since) keyed[job->id] = *job;
      latest[job->id] = std::move(*job);
      if (latest.size() > recent) latest.erase(latest.begin());
    } else {
      unfinished[job->id] = std::move(*job);
    }
  });
  const std::string now = boot_identity();
  for (auto& [id, job] : unfinished) {
    // Dispatched, never seen processing: in the same boot its entries are all
    // here, so it never started; after a restart of the computer its later
    // entries may be lost with the power, so it may have been running.
    if (job.state == JobState::Pending)
      if (const auto d = dispatched.find(id); d != dispatched.end() && !same_boot(d->second, now))
        job.state = JobState::Processing;
    s.unfinished.push_back(std::move(job));
  }
  for (auto& [id, job] : latest) {
    keyed.erase(id);
    s.recent.push_back(std::move(job));
  }
  for (auto& [id, job] : keyed) s.keyed.push_back(std::move(job));
  return s;
}

JournalPage FileJournal::query(const JournalQuery& q) {
  const std::lock_guard lock(mutex_);
  JournalPage page;
  // Newest first: the matching entries are kept in a window of offset + limit.
  std::deque<Json> window;
  each_entry(file_, [&](Json entry) {
    if (!entry.contains("job") || !matches(q, entry)) return;
    ++page.total;
    window.push_back(std::move(entry));
    if (window.size() > q.offset + q.limit) window.pop_front();
  });
  const std::size_t newest_kept = window.size() > q.offset ? window.size() - q.offset : 0;
  for (std::size_t i = newest_kept; i-- > 0 && page.entries.size() < q.limit;) page.entries.push_back(window[i]);
  return page;
}

}  // namespace kelbra::service
