// The job journal's file: appends, syncs, rolls and the read at start.
#include "service/job_journal.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>

#include "util/private_file.hpp"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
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

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// The lines of the file from the byte `from` up to `to` (where a whole line
// ends: every append is one).
template <typename F>
void each_line(const std::filesystem::path& file, std::uint64_t from, std::uint64_t to, F&& f) {
  std::ifstream in(file, std::ios::binary);
  if (from > 0) in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  for (std::uint64_t at = from; at < to && std::getline(in, line); at += line.size() + 1) f(line);
}

// Job entries {"at", "job"} and dispatch entries {"at", "dispatched", "boot"},
// each with its line.
template <typename F>
void each_entry(const std::filesystem::path& file, std::uint64_t from, std::uint64_t to, F&& f) {
  each_line(file, from, to, [&f](const std::string& line) {
    // A line cut short by a crash is skipped; the lines around it stand.
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) return;
    if (!entry.contains("job") && !entry.contains("dispatched")) return;
    f(std::move(entry), line);
  });
}

// The lines a roll copies into the new file are marked, so that a reader of
// the history skips these copies of lines an archive holds.
constexpr std::string_view kCarried = R"({"carried":true,)";

void add_carried(std::string& out, const std::string& line) {
  const std::size_t open = line.find('{');
  if (open == std::string::npos) return;
  if (line.compare(open, kCarried.size(), kCarried) == 0) {
    out.append(line, open);
  } else {
    out += kCarried;
    out.append(line, open + 1);
  }
  out += '\n';
}

// What start() finds, folded line by line, and what a roll carries over so
// that a start after it finds the same.
class StartFold {
 public:
  StartFold(std::size_t recent, std::string keyed_since) : recent_(recent), keyed_since_(std::move(keyed_since)) {}

  void add(const Json& entry, const std::string& line) {
    if (const auto d = entry.find("dispatched"); d != entry.end()) {
      if (!d->is_array()) return;
      const std::string boot = entry.value("boot", "");
      for (const Json& id : *d)
        if (id.is_number_unsigned()) dispatched_[id.get<std::uint64_t>()] = boot;
      return;
    }
    auto job = job_from_json(entry["job"]);
    if (!job) return;
    last_id_ = std::max(last_id_, job->id);
    const std::uint64_t id = job->id;
    if (finished(job->state)) {
      unfinished_.erase(id);
      // Times compare as text: every snapshot writes the same fixed shape.
      if (!job->request.idempotency_key.empty() && job->created >= keyed_since_) keyed_[id] = {line, *job};
      latest_[id] = {line, std::move(*job)};
      if (latest_.size() > recent_) latest_.erase(latest_.begin());
    } else {
      unfinished_[id] = {line, std::move(*job)};
    }
  }

  JournalStart result() {
    JournalStart s;
    s.last_id = last_id_;
    const std::string now = boot_identity();
    for (auto& [id, seen] : unfinished_) {
      JobSnapshot& job = seen.job;
      // Dispatched, never seen processing: in the same boot its entries are all
      // here, so it never started; after a restart of the computer its later
      // entries may be lost with the power, so it may have been running.
      if (job.state == JobState::Pending)
        if (const auto d = dispatched_.find(id); d != dispatched_.end() && !same_boot(d->second, now))
          job.state = JobState::Processing;
      s.unfinished.push_back(std::move(job));
    }
    for (auto& [id, seen] : latest_) {
      keyed_.erase(id);
      s.recent.push_back(std::move(seen.job));
    }
    for (auto& [id, seen] : keyed_) s.keyed.push_back(std::move(seen.job));
    return s;
  }

  // The head of a rolled file: finished jobs first and unfinished after, so
  // that a job written finished and later pending again folds the same; then
  // the dispatches of the unfinished ones. The highest id is among them: the
  // newest job is unfinished or the newest finished one.
  std::string carried(const std::string& at) const {
    std::string out;
    std::map<std::uint64_t, const std::string*> done;
    for (const auto& [id, seen] : keyed_) done[id] = &seen.line;
    for (const auto& [id, seen] : latest_) done[id] = &seen.line;
    for (const auto& [id, line] : done) add_carried(out, *line);
    std::map<std::string, std::vector<std::uint64_t>> by_boot;
    for (const auto& [id, seen] : unfinished_) {
      add_carried(out, seen.line);
      if (const auto d = dispatched_.find(id); d != dispatched_.end()) by_boot[d->second].push_back(id);
    }
    for (const auto& [boot, ids] : by_boot)
      out += json_text(Json{{"carried", true}, {"at", at}, {"dispatched", ids}, {"boot", boot}}) + "\n";
    return out;
  }

 private:
  struct Seen {
    std::string line;
    JobSnapshot job;
  };
  std::size_t recent_;
  std::string keyed_since_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Seen> unfinished_, latest_, keyed_;
  std::map<std::uint64_t, std::string> dispatched_;  // job -> the boot it was last dispatched in
};

std::uint64_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

bool put_to_disk(std::FILE* f, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && flush_to_disk(f);
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// "jobs" and ".jsonl" of jobs.jsonl: archives are jobs-20261223T173000.000Z.jsonl.
bool is_archive_of(const std::filesystem::path& file, const std::string& name) {
  const std::string stem = file.stem().string() + "-", ext = file.extension().string();
  constexpr std::string_view kShape = "dddddddd" "Tdddddd.dddZ";
  if (name.size() != stem.size() + kShape.size() + ext.size() || !name.starts_with(stem) || !name.ends_with(ext))
    return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char c = name[stem.size() + i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}

// Named by the time of the roll, always after the newest archive (two rolls
// within a millisecond, a clock set back), so that names sort by age.
std::filesystem::path next_archive(const std::filesystem::path& file, const std::string& newest, util::Instant now) {
  auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  for (;; t += std::chrono::milliseconds{1}) {
    std::string stamp;
    for (const char c : utc_text(t))
      if (c != '-' && c != ':') stamp += c;
    const std::string name = file.stem().string() + "-" + stamp + file.extension().string();
    if (name > newest) return folder_of(file) / name;
  }
}

// The current file becomes the archive and the new file the current one, so
// that at every moment the current file holds all start() needs.
bool replace_keeping(const std::filesystem::path& current, const std::filesystem::path& next,
                     const std::filesystem::path& archive) {
#ifdef _WIN32
  if (ReplaceFileW(current.c_str(), next.c_str(), archive.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                   nullptr))
    return true;
  // The current file went to the archive but the new one did not follow.
  return GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 &&
         MoveFileExW(next.c_str(), current.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
#else
  // A second name for the old file, then the atomic rename over it.
  std::error_code ec;
  std::filesystem::create_hard_link(current, archive, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(current, archive, ec);  // a file system without hard links
    if (ec) return false;
  }
  std::filesystem::rename(next, current, ec);
  if (ec) {
    std::filesystem::remove(archive, ec);
    return false;
  }
  // The renames themselves reach the disk.
  if (const int dir = ::open(folder_of(current).c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
#endif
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
  // A room's entries: its keys (params.room), and the reads of its cards
  // (result.room, the room of the lock read).
  if (q.room) {
    const auto room_in = [&job, &q](const char* part) {
      const auto it = job.find(part);
      return it != job.end() && it->is_object() && it->value("room", Json()).is_string() &&
             (*it)["room"].get<std::string>() == *q.room;
    };
    if (!room_in("params") && !room_in("result")) return false;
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

FileJournal::FileJournal(std::filesystem::path file, JournalRotation rotation, const util::Clock& clock)
    : clock_(clock),
      file_(std::move(file)),
      rotation_(rotation),
      carry_jobs_(rotation.keep_jobs),
      carry_keys_(rotation.key_window),
      roll_at_(rotation.max_bytes) {}

FileJournal::~FileJournal() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  roll_asked_.notify_all();
  if (roller_.joinable()) roller_.join();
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
  static const std::string boot = json_text(Json(boot_identity()));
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
  return ok;
}

bool FileJournal::record_text(const std::string& job) {
  std::string line;
  add_job_line(line, utc_text(clock_.now()), job);
  return append(line);
}

bool FileJournal::write(const Lines& lines) {
  const std::string at = utc_text(clock_.now());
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
    util::make_private_folder(file_.parent_path(), ec);
    out_ = util::open_private(file_, "ab");
    if (!out_) return false;
    size_ = size_of(file_);
  }
  if (std::fwrite(lines.data(), 1, lines.size(), out_) != lines.size() || std::fflush(out_) != 0) return false;
  ++appended_;
  size_ += lines.size();
  if (rotation_.max_bytes > 0 && size_ > roll_at_ && !roll_wanted_) {
    // The roll reads the file meanwhile; appending goes on until it swaps.
    roll_wanted_ = true;
    if (!roller_.joinable()) roller_ = std::thread([this] { roller(); });
    roll_asked_.notify_one();
  }
  return true;
}

void FileJournal::roller() {
  std::unique_lock lock(mutex_);
  for (;;) {
    roll_asked_.wait(lock, [this] { return roll_wanted_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    {
      const std::lock_guard rolling(roll_mutex_);
      roll_locked(carry_jobs_, utc_text(clock_.now() - carry_keys_));
    }
    lock.lock();
    roll_wanted_ = false;
  }
}

std::uint64_t FileJournal::current_size() {
  const std::lock_guard lock(mutex_);
  return out_ ? size_ : size_of(file_);
}

bool FileJournal::roll() {
  const std::lock_guard rolling(roll_mutex_);
  return roll_locked(carry_jobs_, utc_text(clock_.now() - carry_keys_));
}

std::vector<std::filesystem::path> FileJournal::archives() const {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_of(file_), ec))
    if (is_archive_of(file_, e.path().filename().string())) found.push_back(e.path());
  std::ranges::sort(found);
  return found;
}

// Reads the file and writes the new one without holding up appending; then,
// with appending and flushing held, adds what came meanwhile and swaps them.
// The new file folds the same: the head carries what the lines read so far
// fold to, and copies of the lines after them follow.
bool FileJournal::roll_locked(std::size_t keep_jobs, const std::string& keyed_since) {
  std::uint64_t read = current_size();
  if (read == 0) return true;  // nothing to roll
  // At least one finished job, so that the highest id is carried.
  StartFold fold(std::max<std::size_t>(keep_jobs, 1), keyed_since);
  const auto add = [&fold](Json entry, const std::string& line) { fold.add(entry, line); };
  each_entry(file_, 0, read, add);
  // What came while it was read is read too, until little is left for the swap.
  constexpr std::uint64_t kSmallTail = 256 * 1024;
  for (std::uint64_t now = current_size(); now > read + kSmallTail; now = current_size()) {
    each_entry(file_, read, now, add);
    read = now;
  }
  std::vector<std::filesystem::path> kept = archives();
  const std::filesystem::path archive = next_archive(file_, kept.empty() ? "" : kept.back().filename().string(), clock_.now());
  std::filesystem::path next = file_;
  next += ".new";
  const std::string head = fold.carried(utc_text(clock_.now()));
  std::FILE* out = util::open_private(next, "wb");
  bool ok = out && put_to_disk(out, head);
  std::uint64_t size = head.size();
  {
    // A flush waiting for the disk holds sync_mutex_ and the FILE* it flushes.
    const std::lock_guard flushing(sync_mutex_);
    const std::lock_guard lock(mutex_);
    if (ok) {
      std::string tail;
      each_entry(file_, read, out_ ? size_ : kToTheEnd, [&tail](Json, const std::string& line) { add_carried(tail, line); });
      ok = put_to_disk(out, tail);
      size += tail.size();
    }
    if (out) ok = std::fclose(out) == 0 && ok;
    if (ok && out_) {
      // The archive is complete on the disk; what a dispatch needs is in the new file as well.
      if (flush_to_disk(out_)) synced_ = appended_;
      std::fclose(out_);
      out_ = nullptr;
    }
    if (!ok || !replace_keeping(file_, next, archive)) {
      std::error_code ec;
      std::filesystem::remove(next, ec);
      // A full disk: tried again later, not at every line.
      roll_at_ = std::max(roll_at_, out_ ? size_ : size_of(file_)) + rotation_.max_bytes / 8;
      return false;
    }
    // Both files are on the disk: nothing written so far waits for a flush.
    synced_ = appended_;
    // A head near the limit by itself (a long key window) is rolled again
    // only once half the limit came after it.
    roll_at_ = std::max(rotation_.max_bytes, size + rotation_.max_bytes / 2);
  }
  kept.push_back(archive);
  std::error_code ec;
  for (std::size_t i = 0; i + rotation_.keep < kept.size(); ++i) std::filesystem::remove(kept[i], ec);
  return true;
}

// Only dispatches are waited for: a pending entry lost with the power was
// never run, and a lost outcome reads back as interrupted, the cautious
// answer. Appending goes on meanwhile.
bool FileJournal::sync() {
  std::uint64_t wanted = 0;
  {
    const std::lock_guard lock(mutex_);
    wanted = appended_;
  }
  const std::lock_guard flushing(sync_mutex_);
  if (synced_ >= wanted) return true;  // a flush (or a roll) that began after our lines covered them
  std::uint64_t covered = 0;
  std::FILE* out = nullptr;
  {
    // Taken here, under sync_mutex_: a roll closes the file only holding it.
    const std::lock_guard lock(mutex_);
    covered = appended_;
    out = out_;
  }
  if (!out || !flush_to_disk(out)) return false;
  synced_ = covered;
  return true;
}

JournalStart FileJournal::start(std::size_t recent, const std::string& keyed_since) {
  const std::lock_guard rolling(roll_mutex_);
  // Later rolls carry what this start needed.
  carry_jobs_ = std::max(carry_jobs_, recent);
  const auto now = clock_.now();
  if (const auto since = parse_utc(keyed_since); since && *since < now)
    carry_keys_ = std::max(carry_keys_, std::chrono::ceil<std::chrono::seconds>(now - *since));
  // A roll cut short between the archive's name and the rename left the
  // current file with two names.
  if (const auto kept = archives(); !kept.empty()) {
    std::error_code ec;
    if (std::filesystem::equivalent(kept.back(), file_, ec)) std::filesystem::remove(kept.back(), ec);
  }
  if (rotation_.max_bytes > 0 && current_size() > rotation_.max_bytes)
    roll_locked(carry_jobs_, std::min(keyed_since, utc_text(now - carry_keys_)));
  StartFold fold(recent, keyed_since);
  each_entry(file_, 0, current_size(), [&fold](Json entry, const std::string& line) { fold.add(entry, line); });
  return fold.result();
}

namespace {

// A query read from the lines themselves, as job_text and the journal write
// them, so that a long history is not parsed line by line: a job entry's
// line starts with its time and holds its fields' texts. Only the lines kept
// for the page, and the candidates of a filter, are parsed.
class LineQuery {
 public:
  explicit LineQuery(const JournalQuery& q) : q_(q) {
    const auto field = [this](const char* key, const std::optional<std::string>& value) {
      if (value) texts_.push_back('"' + std::string(key) + "\":" + json_text(Json(*value)));
    };
    field("encoder", q.encoder);
    field("operation", q.operation);
    field("state", q.state);
    field("actor", q.actor);
    field("reference", q.reference);
    field("room", q.room);
    if (q.job) texts_.push_back(R"("job":{"id":)" + std::to_string(*q.job) + ',');
  }

  // Whether the line may be a match: a job entry (not a carried copy) within
  // the times, holding every text a match holds.
  bool candidate(const std::string& line) const {
    constexpr std::string_view kAt = R"({"at":")";
    if (!line.starts_with(kAt) || line.find(R"(","job":{)") == std::string::npos) return false;
    const std::string_view at = std::string_view(line).substr(kAt.size(), 24);
    if (!q_.since.empty() && at < q_.since) return false;
    if (!q_.until.empty() && at.compare(0, q_.until.size(), q_.until) > 0) return false;
    return std::ranges::all_of(texts_, [&line](const std::string& t) { return line.find(t) != std::string::npos; });
  }
  // Whether a candidate is a match without parsing it: no filter but the
  // times, and a line written whole (a job entry ends with its error and two
  // braces; a line cut short by a crash does not).
  bool sure(const std::string& line) const {
    return texts_.empty() && !q_.finished_only && (line.ends_with("null}}") || line.ends_with("\"}}}"));
  }

 private:
  const JournalQuery& q_;
  std::vector<std::string> texts_;
};

}  // namespace

JournalPage FileJournal::query(const JournalQuery& q) {
  const std::lock_guard rolling(roll_mutex_);
  JournalPage page;
  const LineQuery lines(q);
  // Newest first: the matching lines are kept in a window of offset + limit.
  std::deque<std::string> window;
  const auto add = [&](const std::string& line) {
    if (!lines.candidate(line)) return;
    if (!lines.sure(line)) {
      const Json entry = Json::parse(line, nullptr, false);
      if (entry.is_discarded() || !entry.is_object() || !entry.contains("job") || !matches(q, entry)) return;
    }
    ++page.total;
    window.push_back(line);
    if (window.size() > q.offset + q.limit) window.pop_front();
  };
  const std::uint64_t read = current_size();
  for (const auto& archive : archives()) each_line(archive, 0, kToTheEnd, add);
  each_line(file_, 0, read, add);
  const std::size_t newest_kept = window.size() > q.offset ? window.size() - q.offset : 0;
  for (std::size_t i = newest_kept; i-- > 0 && page.entries.size() < q.limit;) {
    Json entry = Json::parse(window[i], nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) {
      --page.total;  // whole to look at, yet no JSON
      continue;
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

}  // namespace kelbra::service
