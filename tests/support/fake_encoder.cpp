/*
 * Takes the place of the driver functions and the wait when the tests are linked, so the core runs
 * without a device. The C functions at the end pass each call to one shared FakeEncoder, which
 * picks a result from an injected fault, the script or a default, and adds a line to the trace. A
 * test sets up results first, drives the core, then reads back the trace or the recorded writes.
 * What one test leaves behind stays until reset.
 */
#include "fake_encoder.hpp"

#include <cstdio>
#include <sstream>

#include "port/driver_abi.h"
#include "port/port.hpp"
#include "util/trace_text.hpp"
#include "util/hex.hpp"

namespace kelbra::test {

FakeEncoder& FakeEncoder::get() {
  static FakeEncoder fake;
  return fake;
}

void FakeEncoder::reset() {
  std::lock_guard lock(mutex_);
  reads_.clear();
  lines_.clear();
  writes_.clear();
  waited_ms_ = 0;
  transfers_ = 0;
  // Transfers are counted from 1, so 0 matches none and switches fault injection off.
  fail_at_ = 0;
  unscripted_read_result = 1;
  open_result = 0;
  write_result = 0;
  quiet = false;
}

void FakeEncoder::script_read(std::vector<std::uint8_t> bytes, std::int32_t result) {
  std::lock_guard lock(mutex_);
  reads_.push_back({result, std::move(bytes)});
}

// Takes no lock here, because script_read locks the same mutex, which cannot be locked twice by
// one thread.
void FakeEncoder::script_failed_read(std::int32_t result) { script_read({}, result); }

// The count runs from the last reset, not from this call: after 3 transfers, n = 5 hits the second
// one from now.
void FakeEncoder::fail_transfer(int n, std::int32_t result) {
  std::lock_guard lock(mutex_);
  fail_at_ = n;
  fail_result_ = result;
}

// The caller must hold the mutex and call this once per transfer, since it also does the counting.
// The result is changed on a hit and otherwise left at the caller's default.
bool FakeEncoder::injected_fault(std::int32_t& result) {
  ++transfers_;
  if (transfers_ != fail_at_) return false;
  result = fail_result_;
  return true;
}

std::int32_t FakeEncoder::on_open(const char* driver) {
  std::lock_guard lock(mutex_);
  if (quiet) return open_result;
  char line[64];
  std::snprintf(line, sizeof line, "O %-4s -> %d", driver, open_result);
  lines_.emplace_back(line);
  return open_result;
}

std::int32_t FakeEncoder::on_write(const char* driver, std::int32_t count, const std::uint8_t* bytes) {
  std::lock_guard lock(mutex_);
  std::int32_t result = write_result;
  injected_fault(result);
  // The transfer has been counted by now, so faults still fall due in quiet mode.
  if (quiet) return result;
  const auto n = static_cast<std::size_t>(count);
  // The bytes are copied because the caller may reuse its buffer; the pointer is kept just to
  // compare addresses.
  writes_.emplace_back(bytes, bytes + n);
  last_write_pointer_ = bytes;
  char head[32];
  std::snprintf(head, sizeof head, "W %-4s %2d  ", driver, count);
  std::string line = head + format_bytes(bytes, n);
  if (result != 0) line += "  -> " + std::to_string(result);
  lines_.push_back(line);
  return result;
}

std::int32_t FakeEncoder::on_read(const char* driver, std::int32_t count, std::uint8_t* buffer) {
  std::lock_guard lock(mutex_);
  std::int32_t result = unscripted_read_result;
  const bool faulted = injected_fault(result);
  // A fault comes before the script and uses none of it up: the next read gets the answer this one
  // would have had.
  if (!faulted && !reads_.empty()) {
    const ScriptedRead r = std::move(reads_.front());
    reads_.pop_front();
    result = r.result;
    // Copies up to the shorter of script and request, so 64 scripted bytes for a read of 32 give
    // the first 32. With fewer scripted bytes, the rest of the buffer stays as it was.
    for (std::size_t i = 0; i < r.bytes.size() && i < static_cast<std::size_t>(count); ++i) buffer[i] = r.bytes[i];
  }
  if (quiet) return result;
  char line[64];
  std::snprintf(line, sizeof line, "R %-4s %2d  -> %d", driver, count, result);
  lines_.emplace_back(line);
  return result;
}

void FakeEncoder::on_wait(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  // Nothing sleeps; the time is added up, in quiet mode too.
  waited_ms_ += ms;
  if (quiet) return;
  lines_.push_back("S " + std::to_string(ms));
}

std::string FakeEncoder::trace() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

std::vector<std::string> FakeEncoder::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::vector<std::uint8_t>> FakeEncoder::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

const std::uint8_t* FakeEncoder::last_write_pointer() const {
  std::lock_guard lock(mutex_);
  return last_write_pointer_;
}

std::uint32_t FakeEncoder::total_wait_ms() const {
  std::lock_guard lock(mutex_);
  return waited_ms_;
}

int FakeEncoder::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

std::string format_bytes(const std::uint8_t* bytes, std::size_t count) {
  // The library's own trace writes the same text.
  std::string out(count * 3 + 1, '\0');
  out.resize(util::format_trace_bytes(out.data(), out.size(), {bytes, count}));
  return out;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::istringstream in(text);
  std::string item;
  while (in >> item) {
    const auto times = item.find("×");
    std::uint8_t value = 0;
    hex::decode(item.data(), 2, &value);
    if (times != std::string::npos) {
      // The sign takes more than one byte in UTF-8, so its length is measured, not assumed.
      // "CC×59" appends 59 bytes of CC.
      out.insert(out.end(), std::stoul(item.substr(times + std::string("×").size())), value);
    } else if (item.size() > 2) {
      // Plain hex without spaces: "AA0280" makes room for 3 bytes, and as many are appended as
      // decode reports.
      std::vector<std::uint8_t> run(item.size() / 2);
      out.insert(out.end(), run.begin(),
                 run.begin() + static_cast<std::ptrdiff_t>(hex::decode(item.data(), 2 * run.size(), run.data())));
    } else {
      out.push_back(value);
    }
  }
  return out;
}

}  // namespace kelbra::test

// The six driver functions and the wait, as the core sees them.
extern "C" {
// Both drivers share one script and one transfer count; the name passed on tells them apart in the
// trace.
int32_t IniUsb(void) { return kelbra::test::FakeEncoder::get().on_open("d12"); }
int32_t readPortb(int32_t count, uint8_t* buffer) {
  return kelbra::test::FakeEncoder::get().on_read("d12", count, buffer);
}
int32_t writePortb(int32_t count, uint8_t* bytes) {
  return kelbra::test::FakeEncoder::get().on_write("d12", count, bytes);
}
int32_t IniUsbKel(void) { return kelbra::test::FakeEncoder::get().on_open("d12c"); }
int32_t readPortKel(int32_t count, uint8_t* buffer) {
  return kelbra::test::FakeEncoder::get().on_read("d12c", count, buffer);
}
int32_t writePortKel(int32_t count, uint8_t* bytes) {
  return kelbra::test::FakeEncoder::get().on_write("d12c", count, bytes);
}
}

namespace kelbra::port {
void wait_ms(std::uint32_t ms) { test::FakeEncoder::get().on_wait(ms); }
}  // namespace kelbra::port
