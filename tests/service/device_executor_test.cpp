// A job refused when its turn comes, before anything reached a driver: its
// error code is 0, never the library's KELBRA_INVALID_ARGUMENT, so that the
// job, its events and MQTT do not show a refusal as a driver's answer.
#include <gtest/gtest.h>

#include "service/executor.hpp"

namespace kelbra::service {
namespace {

TEST(DeviceExecutorTest, AJobRefusedWhenItsTurnComesCarriesNoDriverResult) {
  StaffFields reversed;
  reversed.begin = DateTime::parse("2026-12-31T23:50").value();
  reversed.end = DateTime::parse("2026-06-01T00:00").value();
  const FloorCard floor{{SiteCode::make(3413624).value(), CardSequence{}, 7}, reversed, Building::make(1).value(), 2};
  const std::pair<Operation, std::string> cases[] = {
      {IssueCard{floor}, "lies before the begin"},  // the library refuses it before any transfer
      {DeskOperation{"room_key", {{"room", "0305"}, {"action", "new"}, {"nights", 1}}}, "needs the desk layer"},
  };
  DeviceExecutor executor;
  JobSnapshot job;
  job.id = 1;
  job.request.encoder = "d12";
  for (const auto& [operation, says] : cases) {
    const Outcome out = executor.run(EncoderKind::D12, operation, job, [](std::string, Json) {});
    ASSERT_TRUE(out.error) << says;
    EXPECT_EQ(out.error->code, 0) << out.error->message;
    EXPECT_NE(out.error->message.find(says), std::string::npos) << out.error->message;
  }
}

}  // namespace
}  // namespace kelbra::service
