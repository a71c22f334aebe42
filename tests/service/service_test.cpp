// The service as `kelbra serve` assembles it, from one configuration file,
// driven in process (no socket) through each front end's own entry: an HTTP
// request to the API, a FIAS KR handed to the front end's key desk, an MQTT
// request handed to the bridge's job queues. Each writes and verifies a room
// key on the emulated encoder, whose waits are recorded, not slept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>

#include "kelbra/emulator.h"
#include "port/port.hpp"
#include "service/fias/front_end.hpp"
#include "service/fias/keys.hpp"
#include "service/http/api.hpp"
#include "service/mqtt/front_end.hpp"
#include "service/service.hpp"

namespace kelbra::port {
// Runs the whole service in a temporary folder and follows a room key from each way in to the
// desk's journal. The empty wait_ms here lets the encoder's pauses pass at once. The fixture
// writes the configuration, opens the service from it and imports one room; jobs then finish
// through callbacks, which the tests turn into futures with a time limit. The two tests at the end
// do without the fixture and check which configurations are refused, first when the file is read
// and then when the service is opened.
void wait_ms(std::uint32_t) {}
}  // namespace kelbra::port

namespace kelbra::service {
namespace {

// A limit for a job that hangs, so that it fails the test and does not block the run.
constexpr auto kJobWait = std::chrono::seconds(20);

class AssembledService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the folder's, which keeps tests running side by side apart.
    // Whatever an earlier run left under the same name is cleared next.
    dir = std::filesystem::temp_directory_path() /
          ("kelbra-service-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Must come before the first emulator call, the reset below, so that the emulator works in
    // this test's folder.
    setenv("KELBRA_EMULATOR_DIR", dir.c_str(), 1);
    ASSERT_EQ(kelbra_emulator_reset(static_cast<int32_t>(EncoderKind::D12C)), KELBRA_EMULATOR_OK);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before Configuration::read needs it. The same holds for kelbra.toml below.
    std::ofstream(dir / "keys") << "pms = " << std::string(64, 'a') << "\n";
    std::ofstream(dir / "kelbra.toml") << "[hotel]\nsite = 3413624\n"
                                       << "[desk]\nworkstation = \"FRONT1\"\n"
                                       << "[journal]\npath = \"" << (dir / "journal.sqlite").string() << "\"\n"
                                       << "[workstations]\nFRONT1 = \"d12c\"\n"
                                       << "[service]\nport = 0\nkey_hours = 30\nstate_dir = \""
                                       << (dir / "state").string() << "\"\n"
                                       << "[service.encoders]\nfront1 = \"d12c\"\n"
                                       << "[fias]\nrole = \"server\"\nport = 5010\n"
                                       << "[mqtt]\nsite = \"hq\"\ndesk = \"front\"\nkeys_file = \"keys\"\n";
    auto config = Configuration::read(dir / "kelbra.toml");
    ASSERT_TRUE(config) << config.error();
    auto opened = Service::open(std::move(*config), ExecutorChoice::Desk, [](const std::string&) {});
    ASSERT_TRUE(opened) << opened.error();
    service = std::move(*opened);
    // Room 0305 is the one the key tests ask for; it has to be known to the desk before a job
    // names it.
    const auto rooms = service->desk()->import_rooms("room,lock\n0305,0103-0005\n", false);
    ASSERT_TRUE(rooms) << rooms.error();
  }
  void TearDown() override {
    // The service goes first, because its journal and state are files in the folder that is
    // removed next.
    service.reset();
    std::filesystem::remove_all(dir);
  }

  // Waits for a job by turning its callback into a future. The promise is shared with the
  // callback, so a job that ends after the time limit still has a valid promise to fulfil,
  // although this method has returned. On a timeout the test is marked as failed and an empty
  // snapshot comes back.
  JobSnapshot finished(std::uint64_t id) {
    auto done = std::make_shared<std::promise<JobSnapshot>>();
    EXPECT_TRUE(service->jobs().when_finished(id, [done](const JobSnapshot& job) { done->set_value(job); }));
    auto future = done->get_future();
    if (future.wait_for(kJobWait) != std::future_status::ready) {
      ADD_FAILURE() << "job " << id << " did not finish";
      return {};
    }
    return future.get();
  }

  // The room's keys as the desk's journal holds them.
  std::size_t keys_of_room() {
    // A failed lookup counts as no keys, so the comparison in the calling test fails and nothing
    // is dereferenced.
    const auto keys = service->desk()->room_keys("0305");
    return keys && keys->contains("keys") ? (*keys)["keys"].size() : 0;
  }

  std::filesystem::path dir;
  std::unique_ptr<Service> service;
};

TEST_F(AssembledService, EachPartHasItsOwnSectionOfTheOneFile) {
  EXPECT_EQ(service->settings().key_hours, 30);
  // The front ends are expected in this order, and the checks below go by index.
  ASSERT_EQ(service->front_ends().size(), 2u);
  EXPECT_EQ(service->front_ends()[0]->name(), "fias");
  EXPECT_EQ(service->front_ends()[1]->name(), "mqtt");
  EXPECT_TRUE(service->front_ends()[1]->optional() == false);
  // Relative paths of a section are taken from the file's folder.
  EXPECT_EQ(service->configuration().mqtt->keys_file, dir / "keys");
  EXPECT_EQ(service->configuration().desk.encoder_of("FRONT1"), EncoderKind::D12C);
  bool fias_port_shown = false;
  // Each shown setting carries the file and line it came from. The flag starts as false, so a
  // missing fias.port fails just as a wrong line does.
  for (const ShownSetting& s : service->configuration().shown())
    if (s.key == "fias.port") fias_port_shown = s.origin.ends_with("kelbra.toml:17");
  EXPECT_TRUE(fias_port_shown);
}

// A forwarded request states when its sender gives up; a desk still waiting
// for the clerk's card then must not write one nobody will be told of.
TEST_F(AssembledService, AWaitForACardEndsWhenItsAskerNoLongerWaits) {
  // With no card on the encoder, the job has to wait, which is the state this test is about.
  ASSERT_EQ(kelbra_emulator_remove_card(static_cast<int32_t>(EncoderKind::D12C)), KELBRA_EMULATOR_OK);
  JobRequest request{"front1", "room_key", {{"room", "0305"}, {"action", "new"}, {"nights", 1}}, "", "mqtt:main", ""};
  // One second in the past, so the deadline is over before the job starts. The request is still
  // accepted by submit(); it is the job that ends as cancelled.
  request.not_after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() - 1;
  const auto submitted = service->jobs().submit(std::move(request));
  ASSERT_TRUE(submitted);
  const auto started = std::chrono::steady_clock::now();
  const JobSnapshot job = finished(submitted->job.id);
  EXPECT_EQ(job.state, JobState::Cancelled) << (job.error ? job.error->message : "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "not the whole card wait";
  // Asks the desk afresh on each call, so the same check serves before and after the card is
  // placed.
  const auto current = [&] { return (*service->desk()->room_keys("0305"))["current"]; };
  EXPECT_TRUE(current().is_null()) << current();
  ASSERT_EQ(kelbra_emulator_place_card(static_cast<int32_t>(EncoderKind::D12C), nullptr, nullptr), KELBRA_EMULATOR_OK);
  // A second job on the same encoder shows that the queue moves on after the cancelled one. It
  // also reads the card back, whose image must still be all zeros: the late card was not written.
  const auto read = service->jobs().submit({"front1", "read_card", Json::object(), "", "desk", ""});
  ASSERT_TRUE(read);
  const JobSnapshot read_job = finished(read->job.id);
  EXPECT_EQ(read_job.state, JobState::Done);
  EXPECT_EQ(to_json(read_job)["result"]["card"].value("image", ""), std::string(40, '0'))
      << to_json(read_job)["result"];
  EXPECT_TRUE(current().is_null()) << "nothing was written once the card came";
}

// Three paths lead to one room, and the expected number of its keys rises from 1 to 2 to 3. The
// parts therefore depend on their order, and the last one, a duplicate, comes when the room
// already has keys.
TEST_F(AssembledService, AKeyRequestFromEachFrontEndsPathIsAVerifiedRoomKey) {
  // HTTP: the route a desk's client calls.
  std::string why;
  const auto token = service->tokens().add("desk1", why, Role::Clerk);
  ASSERT_TRUE(token) << why;
  http::Api api(service->context());
  const http::Outcome http_out = api.handle(
      {"POST",
       "/v1/jobs",
       {{"host", "localhost"}, {"authorization", "Bearer " + token->token}, {"content-type", "application/json"}},
       R"({"encoder":"front1","operation":"room_key","params":{"room":"0305","action":"new","nights":2}})"});
  // The API may answer at once with 201 and the job in the body, or defer its answer and give only
  // the job's id. Both lead to the same id, and which of the two happens is left open.
  std::uint64_t http_job = 0;
  if (const auto* deferred = std::get_if<http::Deferred>(&http_out)) http_job = deferred->job;
  if (const auto* response = std::get_if<http::Response>(&http_out)) {
    ASSERT_EQ(response->status, 201) << response->body;
    http_job = Json::parse(response->body)["id"].get<std::uint64_t>();
  }
  const JobSnapshot by_http = finished(http_job);
  EXPECT_EQ(by_http.state, JobState::Done) << (by_http.error ? by_http.error->message : "");
  // The actor is the name of the token, not anything the request body says.
  EXPECT_EQ(by_http.request.actor, "desk1");
  EXPECT_EQ(keys_of_room(), 1u);

  // FIAS: the KR a PMS sends, mapped and handed over as the interface does;
  // the workstation is found through [workstations].
  const util::Clock& clock = service->clock();
  // Counted from the service's own clock and turned into the hotel's local time, so the departure
  // lies ahead on whatever day the test runs.
  const auto departure = clock.zone().local(clock.now() + std::chrono::hours(72));
  const fias::Record kr = fias::Record("KR")
                              .add("WS", "FRONT1")
                              .add("RN", "0305")
                              .add("KT", "D")
                              .add("GD", fias::date_field(departure))
                              .add("G#", "4711");
  const auto request = fias::to_request(kr, service->configuration().fias->mapping, clock.local_now());
  ASSERT_TRUE(request) << request.error().text;
  auto key_desk = fias::make_key_desk(service->context());
  auto fias_done = std::make_shared<std::promise<fias::KeyResult>>();
  // The promise is shared for the same reason as in finished(): the callback may come after the
  // wait below has given up.
  key_desk->submit(*request, [fias_done](fias::KeyResult r) { fias_done->set_value(std::move(r)); });
  auto fias_future = fias_done->get_future();
  ASSERT_EQ(fias_future.wait_for(kJobWait), std::future_status::ready);
  const fias::KeyResult by_fias = fias_future.get();
  EXPECT_EQ(by_fias.status, fias::Status::Ok) << by_fias.text;
  EXPECT_NE(by_fias.entry, 0);
  // Checks the answer to the sender as well as the key: a good result becomes a KA record whose AS
  // field is OK.
  const fias::Record answer = fias::to_answer(kr, by_fias, clock.local_now());
  EXPECT_EQ(answer.type, "KA");
  EXPECT_EQ(answer.get("AS").value_or(""), "OK");
  EXPECT_EQ(keys_of_room(), 2u);

  // MQTT: a verified request's order, as the bridge builds it, to the queues.
  const auto body = mqtt::parse_request(
      R"({"request_id":"r-1","client_id":"pms","timestamp":)" +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count()) +
      R"(,"params":{"room":"0305"}})");
  ASSERT_TRUE(body) << body.error().message;
  // The name holds both the operation and its action. The message's params carry only the room, so
  // the action is added to the order before it is submitted.
  const auto kind = mqtt::operation_of("key:duplicate");
  ASSERT_TRUE(kind);
  mqtt::JobOrder order{"front1", kind->name, body->params, body->request_id, "mqtt:" + body->client_id, ""};
  order.params["action"] = *kind->action;
  auto jobs = mqtt::make_jobs(service->jobs(), service->events());
  auto mqtt_done = std::make_shared<std::promise<std::pair<Json, bool>>>();
  const auto submitted =
      jobs->submit(order, [mqtt_done](const Json& job, bool ok, bool) { mqtt_done->set_value({job, ok}); });
  ASSERT_TRUE(submitted);
  auto mqtt_future = mqtt_done->get_future();
  ASSERT_EQ(mqtt_future.wait_for(kJobWait), std::future_status::ready);
  const auto [by_mqtt, ok] = mqtt_future.get();
  EXPECT_TRUE(ok) << by_mqtt.dump();
  // The prefix marks the way in, and the rest is the client_id of the request: pms becomes
  // mqtt:pms.
  EXPECT_EQ(by_mqtt.value("actor", ""), "mqtt:pms");
  EXPECT_EQ(keys_of_room(), 3u);
}

TEST(ServiceConfiguration, ASectionRefusedRefusesTheWholeFileBeforeAnythingOpens) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kelbra-service-refused-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  const std::pair<std::string, std::string> cases[] = {
      {"[service]\nport = \"eighty\"\n", "kelbra.toml:2: [service] port"},
      {"[fias]\nrole = \"both\"\n", "kelbra.toml:2: [fias] role"},
      {"[mqtt]\nsite = \"hq\"\ndesk = \"front\"\n", "kelbra.toml:1: [mqtt] keys_file"},
      {"[hotel]\nsite = -1\n", "kelbra.toml:2: [hotel] site"},
  };
  for (const auto& [text, names] : cases) {
    // Opening the stream truncates the file, so each case replaces the one before.
    std::ofstream(dir / "kelbra.toml") << text;
    const auto config = Configuration::read(dir / "kelbra.toml");
    ASSERT_FALSE(config) << text;
    EXPECT_NE(config.error().find(names), std::string::npos) << config.error();
  }
  std::filesystem::remove_all(dir);
}

// Another desk's workstation is served only through the broker, as a client
// whose key the desks hold; a file that cannot do so refuses to open.
TEST(ServiceConfiguration, AnotherDesksWorkstationNeedsItsWayThere) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kelbra-service-remote-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "keys") << "pms = " << std::string(64, 'a') << "\n";
  std::filesystem::permissions(dir / "keys", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string base =
      "[service]\nport = 0\nstate_dir = \"" + (dir / "state").string() + "\"\n[service.encoders]\nfront1 = \"d12c\"\n";
  // Kept last when the texts are joined, so that a forward_as appended after it still belongs to
  // [mqtt].
  const std::string mqtt = "[mqtt]\nsite = \"hq\"\ndesk = \"main\"\nkeys_file = \"keys\"\nport = 1\n";
  // The rows take away one condition at a time: no [mqtt] at all, no forward_as, a client missing
  // from the keys file (which holds only pms), a workstation named like the local encoder front1,
  // and a desk name with a dot in it.
  const std::pair<std::string, std::string> cases[] = {
      {base + "[workstations]\nFRONT2 = { desk = \"front2\" }\n", "set [mqtt] with forward_as"},
      {base + "[workstations]\nFRONT2 = { desk = \"front2\" }\n" + mqtt, "set [mqtt] with forward_as"},
      {base + "[workstations]\nFRONT2 = { desk = \"front2\" }\n" + mqtt + "forward_as = \"main\"\n",
       "client main, whose key is not in"},
      {base + "[workstations]\nfront1 = { desk = \"front2\" }\n" + mqtt + "forward_as = \"pms\"\n",
       "an encoder here has that name too"},
      {base + "[workstations]\nFRONT2 = { desk = \"front.2\" }\n" + mqtt + "forward_as = \"pms\"\n",
       "names desk \"front.2\", but a desk's name is 1 to 64 of the letters"},
  };
  for (const auto& [text, says] : cases) {
    std::ofstream(dir / "kelbra.toml") << text;
    auto config = Configuration::read(dir / "kelbra.toml");
    // Reading must succeed here, unlike in the test above: these conditions span several sections
    // and the keys file, and are checked when the service opens.
    ASSERT_TRUE(config) << config.error();
    const auto opened = Service::open(std::move(*config), ExecutorChoice::Device, [](const std::string&) {});
    ASSERT_FALSE(opened) << text;
    EXPECT_NE(opened.error().find(says), std::string::npos) << opened.error();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelbra::service
