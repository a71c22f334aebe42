// The FIAS framing splitter and record codec with any bytes, cut into reads
// where the fuzzer says. Properties: the cuts do not change what comes out;
// a record given re-encodes to bytes that give it back; what is held of an
// open record stays under the limit; mapping any record to a request or an
// answer is safe and keeps the clerk's text within its 40 characters; every
// field's value is UTF-8 (the PMS's Latin-1 turned into it), so the journal
// can write it; every line the splitter logs, as the log shows it, is
// printable UTF-8 on one line, whatever bytes the PMS sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keys.hpp"
#include "record.hpp"
#include "service/json.hpp"
#include "service/log.hpp"

using namespace kelbra::fias;

namespace {

// Throws (and so fails) on a text that is not UTF-8.
void utf8(std::string_view text) { (void)kelbra::service::Json(text).dump(); }

Splitter::Result split(std::string_view bytes, std::size_t read_size) {
  Splitter splitter;
  Splitter::Result out;
  for (std::size_t at = 0; at < bytes.size(); at += read_size) {
    splitter.feed(bytes.substr(at, read_size), out);
    if (splitter.pending() > kMaxRecordBytes) std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = split(bytes, bytes.size() + 1);
  const auto cut = split(bytes, read_size);
  if (whole.records != cut.records) std::abort();
  for (const auto& line : cut.discarded) {
    const std::string shown = kelbra::service::log_safe(line);
    if (std::ranges::any_of(shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      std::abort();
    utf8(shown);
  }

  const WallTime now{2025, 12, 15, 14, 30, 0};
  for (const auto& record : whole.records) {
    const auto again = split(encode(record), read_size);
    if (again.records.size() != 1 || again.records[0] != record || !again.discarded.empty()) std::abort();
    for (const auto& field : record.fields) utf8(field.value);
    utf8(show_for_log(record));
    const auto request = to_request(record, MappingSettings{}, now);
    const KeyResult result = request
                                 ? KeyResult{Status::Ok, std::string(record.get("CT").value_or("")), {}, {}, {}, {}, 0}
                                 : request.error();
    const Record answer = to_answer(record, result, now);
    if (answer.get("CT")->size() > kClearTextMax) std::abort();
  }
  return 0;
}
