// KR, KD, KM and KZ as requests, and outcomes as KA and KZ answers.
#include <gtest/gtest.h>

#include "keys.hpp"

namespace kelbra::fias {
namespace {

// Passed in as now wherever the time matters, so no result depends on the machine's clock. The
// answers print it as DA251215 and TI143020.
const WallTime kNow{2025, 12, 15, 14, 30, 20};

Record kr(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Record r("KR");
  for (const auto& [id, value] : fields) r.add(id, value);
  return r;
}

TEST(KeyMapping, NewKeyEndsAtDepartureDateAndTime) {
  const auto request = to_request(kr({{"WS", "FRONT1"},
                                      {"RN", "0305"},
                                      {"KT", "N"},
                                      {"K#", "1"},
                                      {"GA", "251215"},
                                      {"GD", "251217"},
                                      {"DT", "10:30"},
                                      {"G#", "4711"},
                                      {"GN", "Miller"},
                                      {"ZZ", "unknown field"}}),
                                  {}, kNow);
  // The streamed error() is evaluated only when the check fails; on a request that succeeded there
  // is no error to read.
  ASSERT_TRUE(request) << request.error().text;
  EXPECT_EQ(request->kind, KeyRequest::Kind::New);
  EXPECT_EQ(request->workstation, "FRONT1");
  EXPECT_EQ(request->room, "0305");
  EXPECT_EQ(request->requested, kNow);
  EXPECT_EQ(request->end, (WallTime{2025, 12, 17, 10, 30, 0}));
  EXPECT_EQ(request->reservation, "4711");
  EXPECT_EQ(request->guest_name, "Miller");
}

TEST(KeyMapping, WithoutDtTheConfiguredCheckOutTimeAndKcNamesTheWorkstation) {
  MappingSettings settings;
  // A time with no date: the mapping joins it to the day in GD, so 12:00 and 251217 give 17
  // December at noon.
  settings.checkout_time = WallTime{0, 0, 0, 12, 0, 0};
  const auto request =
      to_request(kr({{"KC", "FRONT2"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "251217"}}), settings, kNow);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->workstation, "FRONT2");
  EXPECT_EQ(request->end, (WallTime{2025, 12, 17, 12, 0, 0}));
}

TEST(KeyMapping, DuplicateIsTheCurrentKeyWhateverGdSays) {
  const auto plain = to_request(kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "D"}}), {}, kNow);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, KeyRequest::Kind::Duplicate);
  EXPECT_FALSE(plain->end);
  // 251201 is two weeks before kNow and would be refused as past for a new key. For a duplicate GD
  // does not count, so the request succeeds with no end.
  const auto with_end = to_request(kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "D"}, {"GD", "251201"}}), {}, kNow);
  ASSERT_TRUE(with_end);
  EXPECT_FALSE(with_end->end);
}

TEST(KeyMapping, KmExtendsKdForgetsOrChecksOutKzReads) {
  Record km("KM");
  km.add("WS", "1").add("RN", "0305").add("GD", "251222").add("DT", "0900");
  const auto extend = to_request(km, {}, kNow);
  ASSERT_TRUE(extend);
  EXPECT_EQ(extend->kind, KeyRequest::Kind::Extend);
  // DT came as 0900, without the colon that the first test sends; both forms are read.
  EXPECT_EQ(extend->end, (WallTime{2025, 12, 22, 9, 0, 0}));

  Record kd("KD");
  kd.add("RN", "0305").add("G#", "4711");
  const auto forget = to_request(kd, {}, kNow);
  ASSERT_TRUE(forget);  // no workstation needed when nothing is written
  EXPECT_EQ(forget->kind, KeyRequest::Kind::Forget);
  MappingSettings checkout;
  checkout.key_delete_checkout = true;
  EXPECT_FALSE(to_request(kd, checkout, kNow));  // a check-out card needs an encoder
  // kd is changed in place, so the refusal without a workstation has to be checked before this
  // line.
  kd.add("WS", "1");
  const auto card = to_request(kd, checkout, kNow);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->kind, KeyRequest::Kind::CheckOut);

  Record kz("KZ");
  kz.add("WS", "1");
  const auto read = to_request(kz, {}, kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, KeyRequest::Kind::Read);
}

struct Refusal {
  const char* name;
  Record record;
  // Failed in the table stands for a missing key type, workstation or room; the other rows, a
  // missing departure included, are Refused.
  Status status;
  const char* text;
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreAnsweredAtOnceWithWhatToDo) {
  const auto& c = GetParam();
  const auto request = to_request(c.record, {}, kNow);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().status, c.status);
  EXPECT_EQ(request.error().text, c.text);
  // The text goes out as CT, where clear_text cuts at 40 characters. The past-departure text is
  // exactly 40 long, so one more letter would cost it its last word.
  EXPECT_LE(request.error().text.size(), kClearTextMax);
}

// The edges are measured from kNow. past_departure ends at 14:30:00, 20 seconds before it. In
// century_ago 99 is read as 1999, 26 years off against 74 for 2099, so it gets the past-departure
// refusal. 400101 is read as 2040, the first day after the last year a card can end in.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    testing::Values(
        Refusal{"past_departure", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "251215"}, {"DT", "14:30"}}),
                Status::Refused, "Departure is past: correct it in the PMS"},
        Refusal{"century_ago", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "991231"}}), Status::Refused,
                "Departure is past: correct it in the PMS"},
        Refusal{"beyond_2039", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "400101"}}), Status::Refused,
                "Cards end by 2039: correct the departure"},
        Refusal{"no_departure", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}}), Status::Refused,
                "No departure (GD): set it in the PMS"},
        Refusal{"bad_date", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "251340"}}), Status::Refused,
                "Departure 251340 is not a date"},
        Refusal{"bad_time", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "251216"}, {"DT", "25:00"}}),
                Status::Refused, "Departure time 25:00 unreadable"},
        Refusal{"extra_rooms", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "251216"}, {"SI", "0306;0307"}}),
                Status::Refused, "Extra rooms (SI): send one KR per room"},
        Refusal{"two_keys", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "N"}, {"GD", "251216"}, {"K#", "2"}}),
                Status::Refused, "One key per request: send K#1"},
        Refusal{"one_shot", kr({{"WS", "1"}, {"RN", "0305"}, {"KT", "O"}, {"GD", "251216"}}), Status::Refused,
                "One-shot keys not supported: use KT N"},
        Refusal{"no_key_type", kr({{"WS", "1"}, {"RN", "0305"}, {"GD", "251216"}}), Status::Failed,
                "Key type (KT) missing: send N or D"},
        Refusal{"no_workstation", kr({{"RN", "0305"}, {"KT", "N"}, {"GD", "251216"}}), Status::Failed,
                "No workstation (WS): set it in the PMS"},
        Refusal{"no_room", kr({{"WS", "1"}, {"KT", "N"}, {"GD", "251216"}}), Status::Failed,
                "No room number (RN): set it in the PMS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyAnswers, KaCarriesTheWorkstationTheReservationAndTheOutcome) {
  const Record received = kr({{"WS", "FRONT1"}, {"RN", "0305"}, {"G#", "4711"}, {"KT", "N"}});
  // UnknownRoom becomes AS NG. The empty members are the room, end, reservation and guest name
  // that a card read fills; G# comes from the received record instead. One workstation name fills
  // both WS and KC, and the received RN and KT are not repeated.
  const Record ka = to_answer(received, KeyResult{Status::UnknownRoom, "Room 0305 unknown", {}, {}, {}, {}, 0}, kNow);
  EXPECT_EQ(show(ka), "KA|WSFRONT1|KCFRONT1|G#4711|ASNG|CTRoom 0305 unknown|DA251215|TI143020|");
}

TEST(KeyAnswers, KzCarriesWhatTheCardAndTheJournalKnow) {
  Record kz("KZ");
  kz.add("KC", "2");
  // The end is split into GD and DT, and DT is written with a colon, 11:00, unlike TI.
  KeyResult found{Status::Ok, "Key of room 0305", "0305", WallTime{2025, 12, 17, 11, 0, 0}, "4711", "Miller", 0};
  EXPECT_EQ(show(to_answer(kz, found, kNow)),
            "KZ|WS2|KC2|RN0305|GD251217|DT11:00|G#4711|GNMiller|ASOK|CTKey of room 0305|DA251215|TI143020|");
  KeyResult blank{Status::Failed, "No card on encoder 2: place one, send again", {}, {}, {}, {}, 0};
  // RN stays in the answer with an empty value, while GD, DT, G# and GN are left out. The text has
  // 43 characters; a cut at 40 would fall inside its last word, so it goes back to the end of the
  // word before, at 37.
  EXPECT_EQ(show(to_answer(kz, blank, kNow)),
            "KZ|WS2|KC2|RN|ASUR|CTNo card on encoder 2: place one, send|DA251215|TI143020|");
}

TEST(KeyAnswers, ClearTextIsCutAtAWord) {
  EXPECT_EQ(clear_text("short"), "short");
  EXPECT_EQ(clear_text(std::string(40, 'x')), std::string(40, 'x'));
  // There is no space to cut at, so the word itself is cut at 40.
  EXPECT_EQ(clear_text(std::string(50, 'x')), std::string(40, 'x'));
  // The colon is character 39 and the space after it character 40. The cut falls there, and the
  // colon left hanging goes too, leaving 38 characters.
  EXPECT_EQ(clear_text("The encoder at the desk did not answer: check its cable"),
            "The encoder at the desk did not answer");
}

}  // namespace
}  // namespace kelbra::fias
