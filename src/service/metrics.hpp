// What the service counts for a Prometheus scrape (GET /metrics): jobs and
// their waits, the journal's commits, each front end's traffic. The counters
// are kept as things happen; the gauges (queues, links) are read at the
// scrape. Every call is safe from any thread, and cheap enough for a job's path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelbra::service {

class JobService;
class ServiceHealth;

class ServiceMetrics {
 public:
  ServiceMetrics();
  ~ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Seconds of one job's life, for the jobs that reached their encoder.
  struct JobTimes {
    double queue_wait = 0;  // from taken to its encoder's worker picking it up
    double encoder = 0;     // on the encoder
    double total = 0;       // from taken to finished
  };
  // A job ended: outcome is its state ("done", "error", "cancelled") or
  // "refused" (never queued). operation is a known operation's name, or
  // "other", so that no caller can make label values up.
  void job_finished(std::string_view operation, std::string_view outcome, const std::optional<JobTimes>& times);
  // One commit of the journal to the disk, and whether it held.
  void journal_committed(double seconds, bool ok);
  // A FIAS record of the PMS's link; type "KR", "LS", ... ("other" past two letters or digits).
  void fias_record(bool incoming, std::string_view type);
  // An MQTT request taken from the broker, a reply published.
  void mqtt_message(bool incoming);
  // An MQTT request refused before it became a job, by its reason's code.
  void mqtt_refused(std::string_view code);
  // An HTTP response sent (the WebSocket upgrade's 101 too).
  void http_answered(int status);

  // The text exposition format (version 0.0.4), with the gauges read now:
  // each encoder's queue, and, when health is given, readiness and the front ends' links.
  std::string scrape(const JobService& jobs, const ServiceHealth* health) const;

  // The Content-Type of scrape()'s text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelbra::service
