// The jobs' rows in the desk's journal database: one writer thread, commits together, the read at start.
#include "service/job_journal.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "desk/json.hpp"
#include "desk/vocabulary.hpp"
#include "util/platform.hpp"

namespace kelbra::service {

namespace {

std::string text_in(const Json& part, const char* key) {
  if (!part.is_object()) return {};
  const auto it = part.find(key);
  return it != part.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<JobSnapshot> job_of(const std::string& text) {
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return job_from_json(j);
}

}  // namespace

desk::JobRow journal_row(const JobSnapshot& job) {
  desk::JobRow row;
  row.id = job.id;
  row.state = desk::journal_state(name_of(job.state));
  row.finished = finished(job.state);
  row.created = job.created;
  row.encoder = job.request.encoder;
  row.operation = desk::journal_operation(job.request.operation, job.request.params);
  row.actor = job.request.actor;
  row.reference = job.request.reference;
  row.idempotency_key = job.request.idempotency_key;
  // A room's entries: its keys (params.room), and the reads of its cards
  // (result.room, the room of the lock read).
  row.room = text_in(job.request.params, "room");
  if (row.room.empty()) row.room = text_in(*job.result, "room");
  row.job = job_text(job);
  return row;
}

// One hand-over to the writer: the caller waits until it is done.
struct DatabaseJournal::Ticket {
  const Lines* lines = nullptr;
  bool done = false;
  bool ok = false;
};

DatabaseJournal::DatabaseJournal(desk::Journal& database, const util::Clock& clock)
    : database_(database), clock_(clock) {}

DatabaseJournal::~DatabaseJournal() = default;

bool DatabaseJournal::write(const Lines& lines) {
  if (lines.jobs.empty() && lines.dispatched.empty()) return true;
  Ticket t{&lines};
  return handed(t);
}

// Not through the writer: the wait for the disk holds up no commit.
bool DatabaseJournal::sync() { return database_.flush().has_value(); }

// The caller writes itself when nobody does, everything handed over since the
// last commit with its own; else it waits, and the first of those waiting
// whose lines the commit under way does not hold writes next. So a lone job
// hands nothing to another thread, and many share one commit.
bool DatabaseJournal::handed(Ticket& t) {
  std::unique_lock lock(mutex_);
  queue_.push_back(&t);
  while (!t.done) {
    if (writing_) {
      done_.wait(lock);
      continue;
    }
    writing_ = true;
    std::vector<Ticket*> batch;
    batch.swap(queue_);
    lock.unlock();
    const bool committed = commit(batch);
    lock.lock();
    for (Ticket* b : batch) {
      b->ok = committed;
      b->done = true;
    }
    writing_ = false;
    done_.notify_all();
  }
  return t.ok;
}

bool DatabaseJournal::commit(const std::vector<Ticket*>& batch) {
  static const std::string boot = util::boot_identity();
  std::vector<desk::JobRow> rows;
  std::vector<std::uint64_t> dispatched;
  const std::string at = utc_text(clock_.now());
  for (const Ticket* t : batch) {
    for (const desk::JobRow& r : t->lines->jobs) {
      rows.push_back(r);
      if (rows.back().at.empty()) rows.back().at = at;
    }
    dispatched.insert(dispatched.end(), t->lines->dispatched.begin(), t->lines->dispatched.end());
  }
  return database_.write_jobs(rows, dispatched, boot).has_value();
}

bool DatabaseJournal::hold(std::uint64_t job, const Lines& lines, bool sync, const desk::Journal* intents) {
  if (intents != &database_) return false;
  static const std::string boot = util::boot_identity();
  std::vector<desk::JobRow> rows = lines.jobs;
  const std::string at = utc_text(clock_.now());
  for (desk::JobRow& r : rows)
    if (r.at.empty()) r.at = at;
  database_.hold_jobs(std::to_string(job), std::move(rows), lines.dispatched, boot, sync);
  return true;
}

bool DatabaseJournal::committed_with_intent(std::uint64_t job) {
  return database_.committed_with_intent(std::to_string(job));
}

JournalStart DatabaseJournal::start(std::size_t recent, const std::string& keyed_since) {
  JournalStart s;
  const auto found = database_.jobs_at_start(recent, keyed_since);
  if (!found) return s;
  s.last_id = found->last_id;
  const std::string now = util::boot_identity();
  for (const auto& u : found->unfinished) {
    auto job = job_of(u.job);
    if (!job) continue;
    // Dispatched, never seen processing: in the same boot its entries are all
    // here, so it never started; after a restart of the computer its later
    // entries may be lost with the power, so it may have been running.
    if (job->state == JobState::Pending && u.dispatched && !util::same_boot(u.dispatched_boot, now))
      job->state = JobState::Processing;
    s.unfinished.push_back(std::move(*job));
  }
  for (const std::string& text : found->recent)
    if (auto job = job_of(text)) s.recent.push_back(std::move(*job));
  for (const std::string& text : found->keyed)
    if (auto job = job_of(text)) s.keyed.push_back(std::move(*job));
  return s;
}

JournalPage DatabaseJournal::query(const JournalQuery& q) {
  JournalPage page;
  const auto found = database_.job_history(q);
  if (!found) return page;
  page.total = found->total;
  for (const desk::JobHistoryEntry& e : found->entries) {
    Json item = {{"at", e.at}, {"operation", e.operation}, {"state", e.state}};
    if (e.card) {
      item["entry"] = desk::json::entry(*e.card);
    } else {
      Json job = Json::parse(e.job, nullptr, false);
      if (job.is_discarded()) continue;
      item["job"] = std::move(job);
    }
    page.entries.push_back(std::move(item));
  }
  if (found->entries.size() == q.limit && !found->entries.empty()) page.next = found->entries.back().cursor;
  return page;
}

namespace {

// jobs-20261223T173000.000Z.jsonl beside jobs.jsonl: what earlier versions
// rolled the file into.
bool is_archive_of(const std::filesystem::path& file, const std::string& name) {
  const std::string stem = file.stem().string() + "-", ext = file.extension().string();
  constexpr std::string_view kShape =
      "dddddddd"
      "Tdddddd.dddZ";
  if (name.size() != stem.size() + kShape.size() + ext.size() || !name.starts_with(stem) || !name.ends_with(ext))
    return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = name[stem.size() + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

// The job file's lines, the archives' (oldest first) before its own.
class LegacyLines {
 public:
  explicit LegacyLines(const std::filesystem::path& file) {
    std::error_code ec;
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // A roll cut short between its two steps left the current file under an
    // archive's name too: read once.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (is_archive_of(file, e.path().filename().string()) && !std::filesystem::equivalent(e.path(), file, ec))
        files_.push_back(e.path());
    std::ranges::sort(files_);
    files_.push_back(file);
  }
  const std::vector<std::filesystem::path>& files() const { return files_; }

  // The next job entry as a row; dispatches seen on the way are gathered.
  bool next(desk::JobRow& row) {
    for (;;) {
      if (!in_.is_open() || !std::getline(in_, line_)) {
        if (at_file_ == files_.size()) return false;
        in_.close();
        in_.clear();
        in_.open(files_[at_file_++], std::ios::binary);
        continue;
      }
      // A line cut short by a crash is passed over; the lines around it stand.
      const Json entry = Json::parse(line_, nullptr, false);
      if (entry.is_discarded() || !entry.is_object()) continue;
      const std::string at = entry.value("at", "");
      // A roll copied into the new file what start needed ("carried"): copies
      // of lines the file before holds. Only the oldest file's are the last
      // of their lines left (the archives before it were deleted).
      if (at_file_ > 1 && entry.value("carried", false)) continue;
      if (const auto d = entry.find("dispatched"); d != entry.end()) {
        if (d->is_array())
          for (const Json& id : *d)
            if (id.is_number_unsigned()) dispatched_[id.get<std::uint64_t>()] = entry.value("boot", "");
        continue;
      }
      const auto j = entry.find("job");
      if (j == entry.end()) continue;
      auto job = job_from_json(*j);
      if (!job) continue;
      row = journal_row(*job);
      row.at = at;
      if (row.finished) dispatched_.erase(job->id);
      return true;
    }
  }
  const std::map<std::uint64_t, std::string>& dispatched() const { return dispatched_; }

 private:
  std::vector<std::filesystem::path> files_;
  std::size_t at_file_ = 0;
  std::ifstream in_;
  std::string line_;
  std::map<std::uint64_t, std::string> dispatched_;
};

}  // namespace

std::expected<std::size_t, std::string> import_job_file(const std::filesystem::path& file, desk::Journal& database) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return 0;
  LegacyLines lines(file);
  const auto imported =
      database.import_jobs([&lines](desk::JobRow& row) { return lines.next(row); }, lines.dispatched());
  if (!imported)
    return std::unexpected("the jobs of " + file.string() + " could not be imported into the journal (" +
                           imported.error().message + "); nothing was changed, and the next start tries again");
  // Kept beside, renamed, so a later start does not import them twice.
  for (const auto& f : lines.files()) {
    auto aside = f;
    aside += ".imported";
    std::filesystem::rename(f, aside, ec);
    if (ec)
      return std::unexpected("the jobs of " + file.string() + " were imported, but " + f.string() +
                             " could not be renamed (" + ec.message() + "); rename it to " + aside.string() +
                             " yourself before the next start, or its jobs are imported again");
  }
  return *imported;
}

}  // namespace kelbra::service
