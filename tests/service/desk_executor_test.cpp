// The desk behind the queues: a job the service found interrupted is in the
// desk's journal afterwards, whether or not a power cut took its entry there.
#include <gtest/gtest.h>

#include <filesystem>

#include "desk/journal.hpp"
#include "service/desk_executor.hpp"
#include "service/job_journal.hpp"

namespace kelbra::service {
namespace {

JobSnapshot running(std::uint64_t id, std::string operation, Json params) {
  JobSnapshot s{id,
                {"a", std::move(operation), std::move(params), "", "pms", "R" + std::to_string(id)},
                JobState::Processing,
                "2026-12-23T10:00:00.000Z",
                "2026-12-23T10:00:00.100Z",
                "",
                nullptr,
                std::nullopt};
  return s;
}

TEST(DeskExecutorTest, AnInterruptedJobIsInTheDesksJournalOnceAndUnconfirmed) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kelbra-desk-executor-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto desk_journal = desk::Journal::open((dir / "journal.sqlite").string(), util::machine_clock()).value();
  desk::Config config;
  config.workstation = "FRONT1";
  const std::vector<EncoderConfig> encoders{{"a", EncoderKind::D12C}};
  DeskExecutor executor(config, *desk_journal, encoders);

  // Job 7's desk entry was lost with the power; job 8's survived as pending.
  desk::Intent kept;
  kept.workstation = "FRONT1";
  kept.operation = "read";
  kept.job = {"pms", "R8", "8"};
  ASSERT_TRUE(desk_journal->begin(kept).has_value());
  {
    DatabaseJournal jobs(*desk_journal, util::machine_clock());
    ASSERT_TRUE(jobs.record(running(7, "room_key", {{"room", "0305"}, {"action", "new"}, {"nights", 2}})));
    ASSERT_TRUE(jobs.record(running(8, "read_card", Json::object())));
  }
  // The jobs and the desk's entries are one database.
  DatabaseJournal jobs(*desk_journal, util::machine_clock());
  EventBus events;
  JobService service({encoders, 8, 100}, executor, jobs, events, nullptr);
  service.start();
  EXPECT_EQ(service.get(7)->state, JobState::Interrupted);
  EXPECT_EQ(service.get(8)->state, JobState::Interrupted);
  service.stop();

  const auto seven = desk_journal->query({.job = "7"}).value();
  ASSERT_EQ(seven.size(), 1u);
  EXPECT_EQ(seven[0].status, "unconfirmed");
  EXPECT_EQ(seven[0].operation, "key-new");
  EXPECT_EQ(seven[0].room, "0305");
  EXPECT_EQ(seven[0].encoder, "d12c");
  EXPECT_EQ(seven[0].reference, "R7");
  EXPECT_NE(seven[0].message.find("read the card"), std::string::npos);
  EXPECT_EQ(desk_journal->query({.job = "8"})->size(), 1u) << "its own entry stands, no second one";
  desk_journal.reset();
  std::filesystem::remove_all(dir);
}

// Checked when the job was submitted; refused again when its turn comes (the
// room's fields as the job holds them), with no driver reached: code 0.
TEST(DeskExecutorTest, ARoomKeyRefusedWhenItsTurnComesCarriesNoDriverResult) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("kelbra-desk-executor-refused-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto desk_journal = desk::Journal::open((dir / "journal.sqlite").string(), util::machine_clock()).value();
  desk::Config config;
  config.workstation = "FRONT1";
  DeskExecutor executor(config, *desk_journal, {{"a", EncoderKind::D12C}});
  const Json params = {{"room", "0305"}, {"action", "renew"}};
  const Outcome out = executor.run(EncoderKind::D12C, DeskOperation{"room_key", params}, running(3, "room_key", params),
                                   [](std::string, Json) {});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, 0) << out.error->message;
  EXPECT_NE(out.error->message.find("params.action"), std::string::npos) << out.error->message;
  EXPECT_TRUE(desk_journal->query({})->empty()) << "nothing was begun for the encoder";
  desk_journal.reset();
  std::filesystem::remove_all(dir);
}

// Nights that would end past the cards' last minute are refused when the job
// is submitted (HTTP 400, an MQTT refusal), naming that minute; fewer are not.
TEST(DeskExecutorTest, NightsPastTheCardsLastMinuteAreRefusedBeforeTheJobIsQueued) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("kelbra-desk-executor-horizon-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto desk_journal = desk::Journal::open((dir / "journal.sqlite").string(), util::machine_clock()).value();
  const std::vector<desk::Room> rooms{{"0305", LockNumber::parse("0103-0005").value(), "", ""}};
  ASSERT_TRUE(desk_journal->import_rooms(rooms, false).has_value());
  desk::Config config;
  DeskExecutor executor(config, *desk_journal, {{"a", EncoderKind::D12C}});
  const auto key = [](int nights) {
    return DeskOperation{"room_key",
                         {{"room", "0305"}, {"action", "new"}, {"begin", "2039-12-30T10:00"}, {"nights", nights}}};
  };
  EXPECT_FALSE(executor.check(key(1))) << "one night ends 2039-12-31 12:00";
  const auto refused = executor.check(key(2));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->field, "params.nights");
  EXPECT_NE(refused->message.find("keys cannot be valid past 2039-12-31 23:59"), std::string::npos) << refused->message;
  EXPECT_NE(refused->message.find("2040-01-01 12:00"), std::string::npos) << refused->message;
  desk_journal.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelbra::service
