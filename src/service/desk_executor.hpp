// The desk layer behind the queues: verified writes, room keys in hotel words
// and the desk's journal. One Desk per encoder kind, each used only by its
// encoder's worker.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desk/desk.hpp"
#include "service/desk_directory.hpp"
#include "service/executor.hpp"
#include "service/job_service.hpp"

namespace kelbra::service {

class DeskExecutor : public Executor, public DeskDirectory {
 public:
  DeskExecutor(const desk::Config& config, desk::Journal& journal, const std::vector<EncoderConfig>& encoders);
  ~DeskExecutor() override;

  Outcome run(EncoderKind kind, const Operation& operation, const JobSnapshot& job, const Progress& progress) override;
  // "room_key": {"room", "action": new|duplicate|extend|checkout, "nights" | "until", "begin",
  // "keys": 1 to 4 with new}.
  std::vector<std::string> desk_operations() const override { return {"room_key"}; }
  // Room keys: their fields and the room; cards: a validity already past.
  std::optional<FieldError> check(const Operation& op) const override;
  // The desk's journal commits a dispatched job's intent without waiting for
  // the disk (the service's dispatch did), and is flushed before each
  // dispatch is.
  bool flush() override;
  const desk::Journal* intent_journal() const override { return &journal_; }
  bool cancel_waiting(std::uint64_t job) override;
  // An interrupted job with no entry in the desk's journal (a power cut took
  // it) gets one, unconfirmed, so that the room's keys show it.
  void interrupted(EncoderKind kind, const JobSnapshot& job) override;

  Json rooms() override;
  std::optional<Json> room_keys(const std::string& room) override;
  std::expected<std::size_t, std::string> import_rooms(const std::string& csv, bool replace_all) override;
  std::optional<Json> key_written(const std::string& room, const std::string& image) override;
  void set_answer(std::int64_t entry, const std::string& answer) override;
  std::int64_t record_request(const FrontEndRequest& request) override;
  std::optional<EncoderKind> workstation_kind(const std::string& name) override { return config_.encoder_of(name); }
  std::expected<Json, FieldError> key_preview(const Json& params) override;
  std::optional<std::string> room_of_lock(const std::string& lock) override;
  Json desk_settings() override;
  std::optional<std::pair<int, int>> check_out_time() override {
    return std::pair(config_.check_out.hour, config_.check_out.minute);
  }

 private:
  class CardEvents;
  desk::Desk& desk_of(EncoderKind kind);
  const desk::Config& config_;
  desk::Journal& journal_;
  std::map<EncoderKind, std::unique_ptr<CardEvents>> waiters_;  // one per desk, before it
  std::map<EncoderKind, std::unique_ptr<desk::Desk>> desks_;
  // Reckons previews only, never touching its encoder; one at a time.
  std::mutex reckoning_;
  desk::Desk reckoner_;
};

}  // namespace kelbra::service
