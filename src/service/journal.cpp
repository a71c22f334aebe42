#include "service/journal.hpp"

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kelbra::service {

namespace {

bool flush_to_disk(std::FILE* f) {
  if (std::fflush(f) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(f)) == 0;
#else
  return fdatasync(fileno(f)) == 0;
#endif
}

template <typename F>
void each_entry(const std::filesystem::path& file, F&& f) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // A line cut short by a crash is skipped; the lines around it stand.
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object() || !entry.contains("job")) continue;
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

FileJournal::FileJournal(std::filesystem::path file) : file_(std::move(file)) {}

FileJournal::~FileJournal() {
  if (out_) std::fclose(out_);
}

bool FileJournal::record(const JobSnapshot& job) {
  const std::string line = Json{{"at", utc_now()}, {"job", to_json(job)}}.dump() + "\n";
  const std::lock_guard lock(mutex_);
  if (!out_) {
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    out_ = std::fopen(file_.string().c_str(), "ab");
    if (!out_) return false;
  }
  if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) return false;
  std::fflush(out_);
  return !std::ferror(out_);
}

// Only the entry before the encoder is touched waits for the disk: a pending
// entry lost with the power was never run, and a lost outcome reads back as
// interrupted, the cautious answer.
bool FileJournal::sync() {
  const std::lock_guard lock(mutex_);
  return out_ && flush_to_disk(out_);
}

JournalStart FileJournal::start(std::size_t recent, const std::string& keyed_since) {
  const std::lock_guard lock(mutex_);
  JournalStart s;
  std::map<std::uint64_t, JobSnapshot> unfinished, latest, keyed;
  each_entry(file_, [&](Json entry) {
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
  for (auto& [id, job] : unfinished) s.unfinished.push_back(std::move(job));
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
    if (!matches(q, entry)) return;
    ++page.total;
    window.push_back(std::move(entry));
    if (window.size() > q.offset + q.limit) window.pop_front();
  });
  const std::size_t newest_kept = window.size() > q.offset ? window.size() - q.offset : 0;
  for (std::size_t i = newest_kept; i-- > 0 && page.entries.size() < q.limit;) page.entries.push_back(window[i]);
  return page;
}

}  // namespace kelbra::service
