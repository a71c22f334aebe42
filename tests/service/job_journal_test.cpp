// The job journal's rotation: what a roll carries over, the archives it
// keeps, the history read across them, and appending while it rolls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "service/job_journal.hpp"

namespace kelbra::service {
namespace {

using namespace std::chrono_literals;

class JournalRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelbra-rotation-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

JobSnapshot job(std::uint64_t id, JobState state, std::string created = "2026-01-01T00:00:00.000Z",
                std::string key = "") {
  JobRequest r{"a", "read_card", Json{{"n", id}}, std::move(key), "tester", "res-" + std::to_string(id)};
  return {id, std::move(r), state, std::move(created), "", "", nullptr, std::nullopt};
}

std::string job_line(const JobSnapshot& j) {
  return R"({"at":"2026-01-01T00:00:00.000Z","job":)" + job_text(j) + "}";
}

// What a start found, as text, to compare two starts whole.
std::vector<std::string> found(const JournalStart& s) {
  std::vector<std::string> out{"last " + std::to_string(s.last_id)};
  for (const auto* part : {&s.unfinished, &s.recent, &s.keyed}) {
    out.push_back("--");
    for (const JobSnapshot& j : *part) out.push_back(job_text(j));
  }
  return out;
}

// The job entries a reader of the history sees in one file: every line but
// the copies a roll carried over.
std::vector<Json> history_of(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const Json e = Json::parse(line, nullptr, false);
    if (!e.is_discarded() && e.contains("job") && !e.contains("carried")) out.push_back(e);
  }
  return out;
}

std::size_t lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// A random history of interleaved jobs (pending, dispatched in this boot, in
// another or in an unknown one, processing, finished four ways, keyed or not,
// made long ago or lately), as lines, rolled at random points: a restart
// after the rolls finds exactly what it finds without them.
TEST_F(JournalRotationTest, AStartAfterRollsFindsWhatItFindsWithoutThem) {
  constexpr std::size_t kKeepJobs = 5;
  const auto now = std::chrono::system_clock::now();
  const std::string old_time = utc_text(now - 3h), lately = utc_text(now - 10min);
  const std::string this_boot = boot_identity();
  const JobState ends[] = {JobState::Done, JobState::Error, JobState::Cancelled, JobState::Interrupted};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    std::vector<std::string> lines;
    std::vector<std::size_t> rolls;  // after how many lines
    std::map<std::uint64_t, JobSnapshot> open;
    std::uint64_t next_id = 1;
    while (next_id <= 60 || !open.empty()) {
      if (next_id <= 60 && (open.empty() || chance(40))) {
        const std::uint64_t id = next_id++;
        JobSnapshot j = job(id, JobState::Pending, chance(50) ? old_time : lately,
                            chance(50) ? "key-" + std::to_string(id) : "");
        lines.push_back(job_line(j));
        open.emplace(id, std::move(j));
      } else {
        auto it = std::next(open.begin(), static_cast<std::ptrdiff_t>(random() % open.size()));
        JobSnapshot& j = it->second;
        const int step = static_cast<int>(random() % 10);
        if (step < 2) {
          const char* boots[] = {this_boot.c_str(), "00000000-0000-0000-0000-000000000000", ""};
          lines.push_back(Json{{"at", lately}, {"dispatched", Json::array({j.id})}, {"boot", boots[random() % 3]}}.dump());
        } else if (step < 4 && j.state == JobState::Pending) {
          j.state = JobState::Processing;
          lines.push_back(job_line(j));
        } else if (step < 9 || next_id > 60) {
          j.state = ends[random() % 4];
          lines.push_back(job_line(j));
          open.erase(it);
        }  // else: left open for now; at the end some are never finished
        if (next_id > 60 && chance(30)) open.clear();
      }
      if (chance(4)) rolls.push_back(lines.size());
    }
    rolls.push_back(lines.size() / 2);
    std::ranges::sort(rolls);

    const auto whole = dir_ / ("whole-" + std::to_string(seed)) / "jobs.jsonl";
    const auto rolled = dir_ / ("rolled-" + std::to_string(seed)) / "jobs.jsonl";
    std::filesystem::create_directories(whole.parent_path());
    std::filesystem::create_directories(rolled.parent_path());
    const JournalRotation rotation{0, 1000, kKeepJobs, 1h};
    {
      std::ofstream(whole) << "";
      std::ofstream(rolled) << "";
      std::size_t written = 0;
      for (const std::size_t at : rolls) {
        {
          std::ofstream a(whole, std::ios::app), b(rolled, std::ios::app);
          for (; written < at; ++written) {
            a << lines[written] << "\n";
            b << lines[written] << "\n";
          }
        }
        ASSERT_TRUE(FileJournal(rolled, rotation).roll());
      }
      std::ofstream a(whole, std::ios::app), b(rolled, std::ios::app);
      for (; written < lines.size(); ++written) {
        a << lines[written] << "\n";
        b << lines[written] << "\n";
      }
    }
    EXPECT_LT(lines_of(rolled), lines_of(whole));
    EXPECT_FALSE(FileJournal(rolled, rotation).archives().empty());

    const struct {
      std::size_t recent;
      std::string keyed_since;
    } starts[] = {{kKeepJobs, utc_text(now - 1h)}, {1, utc_text(now - 1h)}, {3, utc_text(now - 20min)}};
    for (const auto& s : starts) {
      const auto expected = found(FileJournal(whole, JournalRotation{0}).start(s.recent, s.keyed_since));
      EXPECT_EQ(found(FileJournal(rolled, rotation).start(s.recent, s.keyed_since)), expected);
    }
    // A start past the size limit rolls the file first, and the start after it finds the same.
    JournalRotation small = rotation;
    small.max_bytes = 1;
    const auto expected = found(FileJournal(whole, JournalRotation{0}).start(kKeepJobs, utc_text(now - 1h)));
    const std::size_t archives = FileJournal(rolled, rotation).archives().size();
    EXPECT_EQ(found(FileJournal(rolled, small).start(kKeepJobs, utc_text(now - 1h))), expected);
    EXPECT_EQ(FileJournal(rolled, rotation).archives().size(), archives + 1);
    EXPECT_EQ(found(FileJournal(rolled, rotation).start(kKeepJobs, utc_text(now - 1h))), expected);
  }
}

TEST_F(JournalRotationTest, ArchivesSortByAgeAndTheOldestBeyondKeepAreDeleted) {
  const auto file = dir_ / "jobs.jsonl";
  FileJournal j(file, {0, 2, 10, 1h});
  for (std::uint64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(j.record(job(id, JobState::Done)));
    ASSERT_TRUE(j.roll());
  }
  const auto kept = j.archives();
  ASSERT_EQ(kept.size(), 2u);
  // The newest two rolls: the last job each one took away.
  EXPECT_EQ(history_of(kept[0]).back()["job"]["id"], 3);
  EXPECT_EQ(history_of(kept[1]).back()["job"]["id"], 4);
  for (const auto& a : kept) {
    const std::string name = a.filename().string();
    EXPECT_TRUE(name.starts_with("jobs-") && name.ends_with("Z.jsonl")) << name;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 3) << "two archives and jobs.jsonl";
  JournalRotation none{0, 0, 10, 1h};
  FileJournal k(file, none);
  ASSERT_TRUE(k.record(job(5, JobState::Done)));
  ASSERT_TRUE(k.roll());
  EXPECT_TRUE(k.archives().empty());
  EXPECT_EQ(k.start(10, "").last_id, 5u);
}

// Paging newest first across the archives and the current file sees every
// entry once, as the same history never rolled does.
TEST_F(JournalRotationTest, QueryPagesAcrossRollsAsAcrossOneFile) {
  FileJournal whole(dir_ / "whole" / "jobs.jsonl", {0, 1000, 1000, 1h});
  FileJournal rolled(dir_ / "rolled" / "jobs.jsonl", {0, 1000, 4, 1h});
  for (std::uint64_t id = 1; id <= 30; ++id) {
    for (JobState s : {JobState::Pending, id % 3 ? JobState::Done : JobState::Error}) {
      if (id % 5 == 0 && s != JobState::Pending) continue;  // still pending: carried at every roll
      ASSERT_TRUE(whole.record(job(id, s)));
      ASSERT_TRUE(rolled.record(job(id, s)));
    }
    if (id % 7 == 0) {
      ASSERT_TRUE(rolled.roll());
    }
  }
  ASSERT_EQ(rolled.archives().size(), 4u);
  const auto ids = [](const JournalPage& p) {
    std::vector<std::string> out;
    for (const Json& e : p.entries)
      out.push_back(std::to_string(e["job"]["id"].get<int>()) + " " + e["job"]["state"].get<std::string>());
    return out;
  };
  JournalQuery done;
  done.state = "done";
  JournalQuery finished;
  finished.finished_only = true;
  JournalQuery one;
  one.job = 15;
  for (JournalQuery q : {JournalQuery{}, done, finished, one}) {
    std::vector<std::string> paged;
    q.limit = 7;
    for (q.offset = 0; q.offset < 100; q.offset += q.limit) {
      const JournalPage page = rolled.query(q);
      EXPECT_EQ(page.total, whole.query(q).total);
      EXPECT_EQ(ids(page), ids(whole.query(q))) << "offset " << q.offset;
      for (auto& e : ids(page)) paged.push_back(e);
    }
    q.offset = 0;
    q.limit = 500;
    EXPECT_EQ(paged, ids(whole.query(q)));
  }
}

// A query reads the lines as they are written and parses only what it keeps
// or must check: it finds what parsing every line finds, over lines made to
// mislead a reader of text (a field's text inside another field, a room as a
// reference, odd strings, dispatches, carried copies, a line cut short).
TEST_F(JournalRotationTest, AQueryFindsWhatParsingEveryLineFinds) {
  const auto file = dir_ / "jobs.jsonl";
  {
    FileJournal j(file, {0, 1000, 1000, 1h});
    const std::string times[] = {"2026-01-01T00:00:00.000Z", "2026-03-05T10:00:00.000Z", "2026-06-30T23:59:59.999Z"};
    for (std::uint64_t id = 1; id <= 24; ++id) {
      JobRequest r{id % 2 ? "a" : "b", id % 3 ? "room_key" : "issue", Json{{"room", id % 4 ? "0305" : "0306"}}, "",
                   id % 5 ? "pms" : "web:clerk", ""};
      if (id % 6 == 0) r.reference = "0305";                     // a room's text as another field
      if (id % 7 == 0) r.reference = R"("state":"done" and ü)";  // a field's text inside a string
      const JobState last = id % 8 == 0 ? JobState::Processing : id % 3 ? JobState::Done : JobState::Error;
      for (JobState s : {JobState::Pending, JobState::Processing, last}) {
        if (s == JobState::Processing && last == JobState::Processing) continue;
        JobSnapshot snap{id, r, s, times[id % 3], "", "", nullptr, std::nullopt};
        if (s == JobState::Error) snap.error = JobError{0, "The encoder did not answer; check its cable."};
        ASSERT_TRUE(j.record(snap));
      }
      if (id % 9 == 0) {
        const std::uint64_t ids[] = {id};
        ASSERT_TRUE(j.dispatch(ids));
      }
      if (id == 12) {
        ASSERT_TRUE(j.roll());  // carried copies in the new file
      }
    }
  }
  std::ofstream(file, std::ios::app) << R"({"at":"2026-06-30T23:59:59.999Z","job":{"id":99,"encoder":"a","error":null})";
  FileJournal j(file, {0, 1000, 1000, 1h});

  // Every line of the archive and the file parsed, carried copies skipped.
  std::vector<Json> every;
  for (const auto& f : {j.archives().at(0), file})
    for (const Json& e : history_of(f)) every.push_back(e);
  const auto by_parsing = [&every](const JournalQuery& q) {
    std::vector<Json> m;
    for (const Json& e : every)
      if (matches(q, e)) m.push_back(e);
    return m;
  };
  std::vector<JournalQuery> queries(12);
  queries[1].state = "done";
  queries[2].room = "0305";
  queries[3].reference = "0305";
  queries[4].reference = R"("state":"done" and ü)";
  queries[5].job = 7;
  queries[6].finished_only = true;
  queries[7].since = "2026-03-05";
  queries[8].until = "2026-03-05";
  queries[9].encoder = "b";
  queries[9].actor = "web:clerk";
  queries[10].operation = "issue";
  queries[10].state = "error";
  queries[11].job = 99;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    JournalQuery q = queries[i];
    q.limit = 1000;
    const auto expected = by_parsing(q);
    const JournalPage page = j.query(q);
    EXPECT_EQ(page.total, expected.size()) << "query " << i;
    ASSERT_EQ(page.entries.size(), expected.size()) << "query " << i;
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_EQ(page.entries[k], expected[expected.size() - 1 - k]) << "query " << i << " entry " << k;
  }
  EXPECT_GT(j.query({}).total, 48u);  // the table is not of empty answers
}

// A room's entries are its keys and the reads of its cards: a read job
// carries no room of its own, its result names the room of the lock read.
TEST_F(JournalRotationTest, ARoomsEntriesAreItsKeysAndTheReadsOfItsCards) {
  FileJournal j(dir_ / "jobs.jsonl", {0, 1000, 1000, 1h});
  const auto finished = [&j](std::uint64_t id, const std::string& operation, Json params, Json result) {
    JobSnapshot s{id, JobRequest{"d12", operation, std::move(params), "", "web:clerk", ""}, JobState::Done,
                  "2026-03-05T10:00:00.000Z", "", "", std::move(result), std::nullopt};
    ASSERT_TRUE(j.record(s));
  };
  finished(1, "room_key", {{"room", "0305"}, {"action", "new"}}, {{"room", "0305"}});
  finished(2, "read_card", Json::object(), {{"room", "0305"}, {"card", {{"kind", "guest"}}}});
  finished(3, "read_card", Json::object(), {{"room", "0306"}});
  finished(4, "read_card", Json::object(), {{"room", nullptr}, {"data", R"("room":"0305")"}});  // the text, not the room
  finished(5, "room_key", {{"room", "0306"}, {"action", "new"}}, {{"room", "0306"}});
  JournalQuery q;
  q.room = "0305";
  std::vector<std::uint64_t> found;
  for (const Json& e : j.query(q).entries) found.push_back(e["job"]["id"].get<std::uint64_t>());
  EXPECT_EQ(found, (std::vector<std::uint64_t>{2, 1}));
}

// Threads append (and flush, as the service's flusher does) while the file
// is rolled past a small limit on the journal's own thread and on demand:
// every line is in the history once, and a restart still knows every job.
TEST_F(JournalRotationTest, AppendsWhileRollingLoseNoLine) {
  constexpr int kThreads = 4, kJobs = 300;
  const auto file = dir_ / "jobs.jsonl";
  std::atomic<int> running{kThreads};
  std::atomic<bool> all_written{true}, all_synced{true};
  {
    FileJournal j(file, {4096, 1000, 3, 1h});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kJobs; ++i) {
          const std::uint64_t id = static_cast<std::uint64_t>(t * kJobs + i + 1);
          const std::uint64_t dispatched[] = {id};
          const bool ok = j.record(job(id, JobState::Pending)) && j.dispatch(dispatched) &&
                          j.record(job(id, JobState::Done));
          if (!ok) all_written = false;
          if (i % 10 == 0 && !j.sync()) all_synced = false;
        }
        --running;
      });
    for (int rolls = 0; rolls < 200 && (running > 0 || rolls == 0); ++rolls) EXPECT_TRUE(j.roll());
    for (auto& t : threads) t.join();
    EXPECT_TRUE(all_written);
    EXPECT_TRUE(all_synced);
  }
  FileJournal j(file, {4096, 1000, 3, 1h});
  std::vector<std::filesystem::path> files = j.archives();
  ASSERT_GT(files.size(), 1u);
  files.push_back(file);
  std::map<std::uint64_t, std::vector<std::string>> seen;
  for (const auto& f : files)
    for (const Json& e : history_of(f)) seen[e["job"]["id"]].push_back(e["job"]["state"]);
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kJobs});
  for (const auto& [id, states] : seen)
    EXPECT_EQ(states, (std::vector<std::string>{"pending", "done"})) << "job " << id;
  const JournalStart s = j.start(3, "");
  EXPECT_EQ(s.last_id, std::uint64_t{kThreads * kJobs});
  EXPECT_TRUE(s.unfinished.empty());
  EXPECT_EQ(s.recent.size(), 3u);
}

}  // namespace
}  // namespace kelbra::service
