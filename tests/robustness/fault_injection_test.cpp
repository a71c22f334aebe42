// Fault injection at every transfer of every device operation: the driver
// fails each call in turn, or delivers a short or garbled report, and the
// operation ends or carries on exactly as documented, leaving the caller's
// buffer as documented and writing nowhere past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "device_operations.hpp"
#include "device_test.hpp"
#include "kelbra/kelbra.h"
#include "threads.hpp"

namespace kelbra::test {
namespace {

constexpr int32_t kDriverFault = 0x5A17;  // no result of the library's own
constexpr std::size_t kGuardBytes = 16;
constexpr char kUntouchedByte = '#';
constexpr std::size_t kRecordChars = 74;

struct Outcome {
  int32_t result = 0;
  std::string buffer;                  // the documented size, then the guard
  std::vector<std::string> transfers;  // trace lines of writes and reads, results cut off
  std::string trace;
};

std::string untouched(const DeviceOperation& op) { return std::string(op.out_size + kGuardBytes, kUntouchedByte); }

// Each run on a thread of its own: a builder draws the same pseudo-random bytes every time.
Outcome run(const DeviceOperation& op, const std::vector<std::vector<uint8_t>>& script,
            const std::function<void(FakeEncoder&)>& arrange = {}) {
  return on_new_thread([&] {
    FakeEncoder& fake = FakeEncoder::get();
    fake.reset();
    for (const auto& read : script) fake.script_read(read);
    if (arrange) arrange(fake);
    Outcome r;
    r.buffer = untouched(op);
    r.result = op.call(op.encoder_kind, r.buffer.data());
    r.trace = fake.trace();
    for (std::string line : fake.lines()) {
      if (line[0] != 'W' && line[0] != 'R') continue;
      line.resize(std::min(line.size(), line.find("  -> ")));
      r.transfers.push_back(line);
    }
    return r;
  });
}

bool is_read(const Outcome& clean, std::size_t transfer) { return clean.transfers[transfer][0] == 'R'; }

// What a download leaves once `records` records were accepted.
std::string after_records(const DeviceOperation& op, const Outcome& clean, std::size_t records) {
  std::string b = untouched(op);
  if (records == 0) return b;
  const std::size_t chars = records * kRecordChars;
  b.replace(0, chars, clean.buffer, 0, chars);
  b[chars] = '\0';
  return b;
}

std::string hex_text(const std::vector<uint8_t>& bytes, std::size_t count) {
  return hex(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count))) +
         std::string(1, '\0');
}

class FaultInjection : public ::testing::TestWithParam<DeviceOperation> {
 protected:
  void SetUp() override {
    clean_ = run(op(), op().script);
    ASSERT_EQ(clean_.result, 0) << clean_.trace;
    ASSERT_EQ(clean_.transfers.size(), op().roles.size()) << clean_.trace;
    if (op().output != Output::None) {
      ASSERT_NE(clean_.buffer, untouched(op()));
    }
  }
  const DeviceOperation& op() const { return GetParam(); }
  Outcome clean_;
};

TEST_P(FaultInjection, AFailedTransferEndsTheOperationOrChangesNothing) {
  std::size_t records_before = 0;
  for (std::size_t i = 0; i < op().roles.size(); ++i) {
    const char role = op().roles[i];
    const std::size_t n = i + 1;
    SCOPED_TRACE("transfer " + std::to_string(n) + " (" + role + ")");
    const Outcome faulted =
        run(op(), op().script, [&](FakeEncoder& f) { f.fail_transfer(static_cast<int>(n), kDriverFault); });
    // Up to the fault, the same transfers as a clean run.
    ASSERT_GE(faulted.transfers.size(), n) << faulted.trace;
    EXPECT_TRUE(std::equal(clean_.transfers.begin(), clean_.transfers.begin() + static_cast<std::ptrdiff_t>(n),
                           faulted.transfers.begin()))
        << faulted.trace;
    switch (role) {
      case 'S':
      case 'K':
        EXPECT_EQ(faulted.result, kDriverFault);
        EXPECT_EQ(faulted.transfers.size(), n) << "no transfer after the fault\n" << faulted.trace;
        EXPECT_EQ(faulted.buffer, role == 'S' ? untouched(op()) : clean_.buffer);
        break;
      case 'N':
        EXPECT_EQ(faulted.result, clean_.result);
        EXPECT_EQ(faulted.transfers.size(), clean_.transfers.size()) << faulted.trace;
        EXPECT_EQ(faulted.buffer, clean_.buffer);
        break;
      case 'R':
        // Nothing but the record reads is retried, and only on the D12.
        EXPECT_EQ(faulted.result, 0);
        if ((op().encoder_kind & 0xFF) == 0) {
          EXPECT_EQ(faulted.transfers.size(), clean_.transfers.size() + 1) << faulted.trace;
          EXPECT_EQ(faulted.buffer, clean_.buffer);
        } else {
          EXPECT_EQ(faulted.transfers.size(), n) << faulted.trace;
          EXPECT_EQ(faulted.buffer, after_records(op(), clean_, records_before));
        }
        ++records_before;
        break;
      default: FAIL() << "unknown role " << role;
    }
  }
}

// A report the driver says it delivered (result 0) that is short or makes no sense.
struct Nonsense {
  std::string name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& clean)> make;
};

std::vector<Nonsense> nonsense_reports() {
  std::vector<Nonsense> v;
  for (const std::size_t bytes : {0u, 1u, 2u, 3u, 36u})
    v.push_back({"short" + std::to_string(bytes), [bytes](const std::vector<uint8_t>& c) {
                   return std::vector<uint8_t>(c.begin(), c.begin() + bytes);
                 }});
  for (const unsigned seed : {1u, 2u, 3u})
    v.push_back({"garbled" + std::to_string(seed), [seed](const std::vector<uint8_t>&) {
                   std::mt19937 rng(seed);
                   std::vector<uint8_t> r(64);
                   for (auto& b : r) b = static_cast<uint8_t>(rng());
                   return r;
                 }});
  // Garbage that passes the rewrite's one check.
  v.push_back({"garbledButRead", [](const std::vector<uint8_t>&) {
                 std::mt19937 rng(4);
                 std::vector<uint8_t> r(64);
                 for (auto& b : r) b = static_cast<uint8_t>(rng());
                 r[2] = 0x01;
                 return r;
               }});
  return v;
}

TEST_P(FaultInjection, ShortOrGarbledReportsAreHandedOverNeverOverrun) {
  std::size_t read_index = 0;
  std::size_t records_before = 0;
  for (std::size_t i = 0; i < op().roles.size(); ++i) {
    if (!is_read(clean_, i)) continue;
    const std::size_t j = read_index++;
    if (j >= op().script.size()) break;  // past the script every read fails anyway
    const char role = op().roles[i];
    for (const Nonsense& nonsense : nonsense_reports()) {
      SCOPED_TRACE("read " + std::to_string(j + 1) + " (" + role + ") " + nonsense.name);
      auto script = op().script;
      const std::vector<uint8_t> delivered = nonsense.make(script[j]);
      script[j] = delivered;
      const Outcome r = run(op(), script);
      EXPECT_LE(r.transfers.size(), clean_.transfers.size()) << r.trace;
      EXPECT_EQ(r.buffer.substr(op().out_size), std::string(kGuardBytes, kUntouchedByte)) << "written past the end";
      if (role == 'N') {  // the D12's discarded report, or a read after the records
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.buffer, clean_.buffer);
        continue;
      }
      // The answer buffer as the read leaves it: the delivered bytes over what
      // the discarded read left there, or over the filler.
      std::vector<uint8_t> answer = i > 0 && op().roles[i - 1] == 'N' ? script[j - 1] : std::vector<uint8_t>(64, 0xCC);
      std::copy(delivered.begin(), delivered.end(), answer.begin());
      switch (op().output) {
        case Output::Text:
          EXPECT_EQ(r.result, 0);
          EXPECT_EQ(r.buffer, hex_text(answer, (op().out_size - 1) / 2) + std::string(kGuardBytes, kUntouchedByte));
          break;
        case Output::Records:
          // A record that is short or garbled is refused, and the download ends before it.
          EXPECT_EQ(r.result, 0);
          EXPECT_EQ(r.buffer, after_records(op(), clean_, records_before));
          break;
        case Output::Reported:
          if (answer[2] == 0x01) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.transfers.size(), clean_.transfers.size());
            std::string expected = untouched(op());
            expected.replace(0, op().out_size, hex_text(std::vector<uint8_t>(answer.begin() + 28, answer.end()), 4));
            EXPECT_EQ(r.buffer, expected);
          } else {
            EXPECT_EQ(r.result, KELBRA_CARD_NOT_READ);
            EXPECT_EQ(r.transfers.size(), i + 1) << "no card write after a card that was not read\n" << r.trace;
            EXPECT_EQ(r.buffer, untouched(op()));
          }
          break;
        case Output::None: FAIL() << "a read without an output";
      }
    }
    if (role == 'R') ++records_before;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDeviceOperation, FaultInjection, ::testing::ValuesIn(device_operations()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbra::test
