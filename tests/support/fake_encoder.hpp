// A scripted stand-in for both encoder drivers and the wait, linked into the
// tests in place of the real ones. It answers reads from a script and records
// every transfer and wait, in order, as one readable trace:
//   O d12  -> 0
//   W d12  64  AA 02 80 05 2D CC×59
//   R d12c 64  -> 0
//   S 400
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kelbra::test {

struct ScriptedRead {
  std::int32_t result = 0;
  std::vector<std::uint8_t> bytes;  // written at the start of the caller's buffer
};

class FakeEncoder {
 public:
  static FakeEncoder& get();

  // Forget the script, the trace and every configured result.
  void reset();

  // Reads are answered in order; once the script runs out they return
  // `unscripted_read_result` and write nothing.
  void script_read(std::vector<std::uint8_t> bytes, std::int32_t result = 0);
  void script_failed_read(std::int32_t result);
  std::int32_t unscripted_read_result = 1;

  std::int32_t open_result = 0;
  std::int32_t write_result = 0;

  // Records no trace and no write copies, so that a call through the fake
  // allocates nothing; scripted reads and faults still apply.
  bool quiet = false;

  // Fault injection: the n-th transfer (reads and writes, counted from 1)
  // returns this result and moves no bytes.
  void fail_transfer(int n, std::int32_t result);

  std::string trace() const;
  std::vector<std::string> lines() const;
  std::vector<std::vector<std::uint8_t>> writes() const;
  // The pointer the last write handed the driver.
  const std::uint8_t* last_write_pointer() const;
  std::uint32_t total_wait_ms() const;
  int transfers() const;

  // Driver and wait entry points.
  std::int32_t on_open(const char* driver);
  std::int32_t on_write(const char* driver, std::int32_t count, const std::uint8_t* bytes);
  std::int32_t on_read(const char* driver, std::int32_t count, std::uint8_t* buffer);
  void on_wait(std::uint32_t ms);

 private:
  bool injected_fault(std::int32_t& result);

  mutable std::mutex mutex_;
  std::deque<ScriptedRead> reads_;
  std::vector<std::string> lines_;
  std::vector<std::vector<std::uint8_t>> writes_;
  const std::uint8_t* last_write_pointer_ = nullptr;
  std::uint32_t waited_ms_ = 0;
  int transfers_ = 0;
  int fail_at_ = 0;
  std::int32_t fail_result_ = 0;
};

// "AA 02 80 05 2D CC×59": runs of four or more equal bytes are folded.
std::string format_bytes(const std::uint8_t* bytes, std::size_t count);

// Bytes from "AA 02 CC×3" notation (the inverse of format_bytes) or plain hex.
std::vector<std::uint8_t> bytes_of(const std::string& text);

}  // namespace kelbra::test
