// The device operations a job can run, each checked field by field before it
// is queued, so that nothing refused ever reaches an encoder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelbra/kelbra.hpp"
#include "service/json.hpp"
#include "util/clock.hpp"

namespace kelbra::service {

// Composes and writes any card kind.
struct IssueCard {
  Card card;
};
struct ReadCard {};
// Card initialisation: card_type 0 to 2, with optional data (4 or 6 bytes).
struct InitCard {
  int card_type = 0;
  std::vector<std::uint8_t> data;
};
// Up to max_records opening records (the encoder keeps at most 256 per download).
struct DownloadRecords {
  int max_records = 256;
  std::string room;  // the room whose lock the records came from, kept with them; may be empty
};
// A desk operation in hotel words (room keys), passed to the desk layer as
// it came; the desk checks its own fields.
struct DeskOperation {
  std::string name;
  Json params;
};

using Operation = std::variant<IssueCard, ReadCard, InitCard, DownloadRecords, DeskOperation>;

inline constexpr int kMostRecordsPerDownload = 256;

// The names POST /v1/jobs accepts, for error messages and the API document.
inline constexpr std::string_view kDeviceOperations[] = {"issue", "erase", "read_card", "init_card",
                                                         "download_records"};

// operation: one of kDeviceOperations or a desk operation named in
// desk_operations; params: its fields (path "params"). "erase" is the erase
// card, which needs only the site code. An issue time "now" is clock's.
std::expected<Operation, FieldError> parse_operation(std::string_view operation, const Json& params,
                                                     const util::Clock& clock,
                                                     const std::vector<std::string>& desk_operations = {});

// The card of an "issue" job: {"kind": "guest", "site": 3413624, ...}.
std::expected<Card, FieldError> parse_card(const Json& card, const std::string& path, const util::Clock& clock);

// The card kinds "issue" accepts, by their key ("guest", "check-out", ...).
std::vector<std::string> card_kinds();

// The hotel's wall time now, as the card keeps it (for issue times given as "now").
Result<DateTime> card_now(const util::Clock& clock);

}  // namespace kelbra::service
