// The device operations of a job, through the typed API.
#include <type_traits>

#include "desk/card_json.hpp"
#include "desk/error.hpp"
#include "emulator_control/emulator_control.hpp"
#include "service/executor.hpp"

namespace kelbra::service {

namespace {

// The driver's failure as the kelbra tool says it (the emulator's own words
// for its staged faults included).
JobError job_error(std::int32_t code, const std::string& message) {
  // The code goes along with the message because the emulator's wording is looked up by it, and it
  // is then kept unchanged in the error.
  return JobError{code, emulator::with_emulator_text(message, code)};
}

// A value the library refused reached no driver: code 0, as for every refusal.
Outcome failed(const Error& e) { return {nullptr, job_error(desk::driver_result_of(e), e.message)}; }

}  // namespace

// Makes one direct call to the encoder per job, with no journal entry and no events for a card
// wait. Each branch returns the driver's failure as a JobError, or a result with no error.
Outcome DeviceExecutor::run(EncoderKind kind, const Operation& operation, const JobSnapshot& job,
                            const Progress& progress) {
  // Built for each run from the kind alone, so no encoder state is carried here from one job to
  // the next.
  const Encoder encoder(kind);
  return std::visit(
      [&](const auto& op) -> Outcome {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, IssueCard>) {
          const auto image = encoder.issue(op.card);
          if (!image) return failed(image.error());
          const CardExplanation e = decode(*image);
          // Sent after the write succeeded, with the kind decoded from the image the encoder
          // returned rather than from the request.
          progress("key_issued", {{"job", job.id},
                                  {"encoder", job.request.encoder},
                                  {"kind", key_of(e.kind)},
                                  {"image", hex_text(*image)}});
          return {{{"written", true}, {"card", desk::json::card(e)}}, std::nullopt};
        } else if constexpr (std::is_same_v<Op, ReadCard>) {
          const auto read = encoder.read_card();
          if (!read) return failed(read.error());
          return {{{"serial", hex_text(read->serial)},
                   {"data", read->data_string()},
                   {"card", desk::json::card(decode(read->image))}},
                  std::nullopt};
        } else if constexpr (std::is_same_v<Op, InitCard>) {
          // Empty data picks the overload without a data argument, so the driver is not handed an
          // empty string in its place.
          const auto answer =
              op.data.empty() ? encoder.init_card(op.card_type) : encoder.init_card(op.card_type, op.data);
          if (!answer) return failed(answer.error());
          return {{{"answer", hex_text(*answer)}}, std::nullopt};
        } else if constexpr (std::is_same_v<Op, DownloadRecords>) {
          Json records = Json::array();
          // The callback gathers the records itself, because the call returns just a count; that
          // is what lets a failed download still hand over what came before.
          const auto count = encoder.download_records([&](const OpeningRecord& r) {
            Json rec = {{"index", r.index}, {"hex", r.hex()}, {"time", nullptr}};
            // The seconds are padded to two digits: 7 is appended as ":07" and 12 as ":12". A
            // record without a time keeps the null set above.
            if (r.time) rec["time"] = r.time->iso() + ":" + (r.seconds < 10 ? "0" : "") + std::to_string(r.seconds);
            records.push_back(rec);
            progress("download_progress", {{"job", job.id},
                                           {"encoder", job.request.encoder},
                                           {"record", r.index + 1},
                                           {"of", kMostRecordsPerDownload}});
            // Tested after the record was added: with max_records 2 the first record answers true
            // and the second false, and both are kept.
            return static_cast<int>(records.size()) < op.max_records;
          });
          // Records already read are kept: the encoder does not deliver them again.
          if (!count) return {{{"records", records}}, job_error(count.error().code, count.error().message)};
          return {{{"count", *count}, {"records", records}}, std::nullopt};
        } else {
          // Reached by desk operations, the one kind left over. Code 0 says that no driver was
          // called, as with a refused value.
          return {nullptr, JobError{0, "The operation \"" + op.name +
                                           "\" needs the desk layer, which this service was started without; ask "
                                           "support to configure it."}};
        }
      },
      operation);
}

}  // namespace kelbra::service
