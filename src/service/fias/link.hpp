// The FIAS link: handshake, alive check, resynchronisation and end, as one
// state machine that both roles share. It holds no socket and reads no clock:
// the transport feeds it events with the time and carries out what it returns.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "record.hpp"
#include "time.hpp"

namespace kelbra::fias {

using SteadyTime = std::chrono::steady_clock::time_point;

struct LinkSettings {
  // Silent this long, the link is asked whether it is alive (LA) ...
  std::chrono::milliseconds alive_interval{std::chrono::seconds(60)};
  // ... and silent this long, it is closed (and, as a client, reopened).
  std::chrono::milliseconds silence_timeout{std::chrono::seconds(180)};
  std::string version;  // V# of our LD
};

// The key records we take, with the fields of each, as our LR records list them.
struct RecordDescription {
  const char* type;
  const char* fields;
};
inline constexpr RecordDescription kHandledRecords[] = {
    {"KR", "WSKCRNKTK#GAGDDTG#GNSIDATI"}, {"KD", "WSKCRNG#DATI"},   {"KM", "WSKCRNGDDTG#GNDATI"},
    {"KZ", "WSKCRNGDDTG#GNASCTDATI"},     {"KA", "WSKCG#ASCTDATI"},
};

enum class LinkState {
  Down,           // no connection
  AwaitingStart,  // connected, waiting for the PMS's LS
  AwaitingAlive,  // our LD, LR and LA sent, waiting for the PMS's LA
  Up,
};

class Link {
 public:
  struct Output {
    std::vector<Record> send;
    std::vector<Record> requests;  // key records (KR, KD, KM, KZ) for the front end
    std::vector<std::string> log;
    std::optional<std::string> close;  // close the connection, for this reason
  };

  Link(LinkSettings settings, std::function<WallTime()> wall_clock);

  LinkState state() const { return state_; }
  // Nothing received for the silence timeout: a connection past it no longer
  // holds the link against a new one.
  bool silent_past_timeout(SteadyTime now) const { return now - last_received_ >= settings_.silence_timeout; }

  Output connected(SteadyTime now);
  Output received(const Record& record, SteadyTime now);
  // Called often (a second or less); checks the alive interval and the timeout.
  Output tick(SteadyTime now);
  // An answer of the front end; dropped, and logged, once the link is down.
  Output answer(Record record, SteadyTime now);
  // Our side ends the link: LE, then close.
  Output end(SteadyTime now);
  void disconnected();

 private:
  Record stamped(const char* type) const;
  void start(Output& out);
  void close(Output& out, std::string reason);

  LinkSettings settings_;
  std::function<WallTime()> wall_clock_;
  LinkState state_ = LinkState::Down;
  SteadyTime last_received_{};
  SteadyTime last_alive_sent_{};
};

// Delays between reconnection attempts of the client role: 1 s, doubling up to
// the maximum, back to 1 s once a link came up.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds max) : max_(max) {}
  std::chrono::milliseconds next();
  void reset() { next_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{1000};
  std::chrono::milliseconds max_;
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace kelbra::fias
