// Every export that talks to the encoder, as one table: how to call it, the
// reads a clean run is answered with, and what each of its transfers means
// for the caller when that transfer fails.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kelbra::test {

// What a failure of one transfer does, one letter per transfer of a clean run:
//  S  the operation stops with the driver's result; the caller's buffer is untouched
//  K  it stops with the driver's result; the buffer keeps what a clean run writes
//     (a builder's hex text, the rewrite's reported bytes)
//  N  nothing changes for the caller (the D12's discarded read, reads after the last record)
//  R  a record read: the D12 tries again, the D12C ends the download there
using Roles = std::string;

// What the caller's buffer holds after a successful run.
enum class Output {
  None,      // no buffer
  Text,      // hex text of the answer (or the whole report) from the last read
  Records,   // back-to-back record texts
  Reported,  // the rewrite's four reported bytes
};

struct DeviceOperation {
  std::string name;
  std::int32_t encoder_kind;
  std::int32_t (*call)(std::int32_t encoder_kind, char* out);
  std::size_t out_size;  // documented bytes written; 0 when the export has no output buffer
  Output output;
  std::vector<std::vector<std::uint8_t>> script;  // the reads of a clean run, in order
  Roles roles;
};

// Test names and failure messages show the operation's name.
inline void PrintTo(const DeviceOperation& op, std::ostream* os) { *os << op.name; }

// Every device operation on both encoder kinds.
const std::vector<DeviceOperation>& device_operations();

// The answer a clean run of the answer commands is given: every byte distinct.
std::vector<std::uint8_t> clean_answer();

}  // namespace kelbra::test
