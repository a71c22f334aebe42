// The service's metrics on prometheus-cpp's registry, and their text for a scrape.
#include "service/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "service/health.hpp"
#include "service/job_service.hpp"

namespace kelbra::service {

namespace {

namespace prom = prometheus;

// Seconds. A job waits from nothing to minutes behind a queue; an encoder
// takes a fraction of a second to seconds (a card to place, records to
// download); a commit is an fsync.
const prom::Histogram::BucketBoundaries kWaitBuckets = {0.001, 0.005, 0.025, 0.1, 0.25, 0.5, 1,
                                                        2.5,   5,     10,    30,  60,   120};
// Bucket bounds are inclusive upper limits and must rise strictly; the library adds the +Inf
// bucket itself, so a 90 s job still counts there.
const prom::Histogram::BucketBoundaries kEncoderBuckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 30, 60};
const prom::Histogram::BucketBoundaries kCommitBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,   0.1,   0.25,   0.5,   1,    2.5};

// The returned family lives inside the registry, so the reference is good for as long as the
// registry is.
prom::Family<prom::Counter>& counter(prom::Registry& r, const std::string& name, const std::string& help) {
  return prom::BuildCounter().Name(name).Help(help).Register(r);
}
prom::Family<prom::Gauge>& gauge(prom::Registry& r, const std::string& name, const std::string& help) {
  return prom::BuildGauge().Name(name).Help(help).Register(r);
}
prom::Family<prom::Histogram>& histogram(prom::Registry& r, const std::string& name, const std::string& help) {
  return prom::BuildHistogram().Name(name).Help(help).Register(r);
}

// A record type as the PMS sent it may be anything: two letters or digits
// are a label, the rest "other", so that a peer cannot grow the series.
std::string record_label(std::string_view type) {
  // Plain ASCII ranges, so the answer depends on no locale and a byte above 127 does not fit.
  const auto fits = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The size test comes first, so both indexes exist. "KR" stays "KR"; "K", "KRX" and "kr" become
  // "other".
  if (type.size() == 2 && fits(type[0]) && fits(type[1])) return std::string(type);
  return "other";
}

// A refusal's code is the service's own word; anything else is "other".
std::string code_label(std::string_view code) {
  const bool fits = !code.empty() && code.size() <= 40 &&
                    std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  return fits ? std::string(code) : "other";
}

}  // namespace

// Members are initialised in the order they stand: registry must stay first, because the
// references below it are bound to what the registry owns.
struct ServiceMetrics::Impl {
  prom::Registry registry;
  // Kept as a family because its labels are known only when a job ends; a series appears at the
  // first Add with its label values.
  prom::Family<prom::Counter>& jobs = counter(
      registry, "kelbra_jobs_total", "Jobs finished, by operation and outcome (done, error, cancelled, refused)");
  prom::Family<prom::Histogram>& queue_wait =
      histogram(registry, "kelbra_job_queue_wait_seconds", "Time a job waited in its encoder's queue, by operation");
  prom::Family<prom::Histogram>& encoder_time =
      histogram(registry, "kelbra_job_encoder_seconds", "Time a job spent on its encoder, by operation");
  prom::Family<prom::Histogram>& total_time =
      histogram(registry, "kelbra_job_duration_seconds", "Time from a job taken to its outcome, by operation");
  // No labels, so its one series is made here with the registry, and a scrape shows it at zero
  // before the first commit.
  prom::Histogram& commit_time =
      histogram(registry, "kelbra_journal_commit_seconds", "Time a commit of the job journal to the disk took")
          .Add({}, kCommitBuckets);
  prom::Counter& commit_failures =
      counter(registry, "kelbra_journal_commit_failures_total", "Commits of the job journal that failed").Add({});
  prom::Family<prom::Gauge>& queue_depth =
      gauge(registry, "kelbra_encoder_queue_depth", "Jobs waiting for each encoder, the running one not counted");
  prom::Family<prom::Gauge>& running =
      gauge(registry, "kelbra_encoder_busy", "1 while a job runs on the encoder, else 0");
  prom::Gauge& ready =
      gauge(registry, "kelbra_service_ready", "1 while the service takes jobs with every required front end up")
          .Add({});
  prom::Family<prom::Gauge>& journal_check =
      gauge(registry, "kelbra_journal_check",
            "1 for where the journal's check stands (running, passed, failed: new jobs are refused), else 0");
  prom::Family<prom::Gauge>& front_end_up =
      gauge(registry, "kelbra_front_end_up", "1 while the front end runs, by front end (http, fias, mqtt, ...)");
  // Has no labels but stays a family: its series is added when a scrape finds a "fias" front end,
  // so a service without one shows no link instead of a link that is down.
  prom::Family<prom::Gauge>& fias_link =
      gauge(registry, "kelbra_fias_link_up", "1 while the PMS's FIAS link is up (its link start done)");
  prom::Family<prom::Gauge>& mqtt_connected =
      gauge(registry, "kelbra_mqtt_connected", "1 while the MQTT front end is connected to its broker");
  prom::Family<prom::Counter>& fias_records = counter(
      registry, "kelbra_fias_records_total", "FIAS records received from and sent to the PMS, by direction and type");
  prom::Family<prom::Counter>& mqtt_messages =
      counter(registry, "kelbra_mqtt_messages_total", "MQTT requests taken (in) and replies published (out)");
  prom::Family<prom::Counter>& mqtt_refusals =
      counter(registry, "kelbra_mqtt_refusals_total", "MQTT requests refused before they became jobs, by reason");
  prom::Family<prom::Counter>& http =
      counter(registry, "kelbra_http_responses_total", "HTTP responses sent, by status code");
};

ServiceMetrics::ServiceMetrics() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete; unique_ptr could not delete it from the header's forward
// declaration.
ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::job_finished(std::string_view operation, std::string_view outcome,
                                  const std::optional<JobTimes>& times) {
  const std::string op(operation);
  // Counted before the times are looked at, so a job that never reached an encoder still shows by
  // its outcome.
  impl_->jobs.Add({{"operation", op}, {"outcome", std::string(outcome)}}).Increment();
  if (!times) return;
  // The bounds matter when Add first makes a series; later calls with the same labels get the
  // existing histogram back. A job with a wait of 3 s, 0.4 s on the encoder and 3.6 s in total
  // lands in the buckets up to 5, 0.5 and 5.
  impl_->queue_wait.Add({{"operation", op}}, kWaitBuckets).Observe(times->queue_wait);
  impl_->encoder_time.Add({{"operation", op}}, kEncoderBuckets).Observe(times->encoder);
  impl_->total_time.Add({{"operation", op}}, kWaitBuckets).Observe(times->total);
}

void ServiceMetrics::journal_committed(double seconds, bool ok) {
  // A failed commit's time is observed too, so the histogram's count is the number of attempts and
  // the failures are a share of it.
  impl_->commit_time.Observe(seconds);
  if (!ok) impl_->commit_failures.Increment();
}

void ServiceMetrics::fias_record(bool incoming, std::string_view type) {
  // The label bounds the series: 36 x 36 two-character types and "other" make at most 1297 for a
  // direction.
  impl_->fias_records.Add({{"direction", incoming ? "in" : "out"}, {"type", record_label(type)}}).Increment();
}

void ServiceMetrics::mqtt_message(bool incoming) {
  impl_->mqtt_messages.Add({{"direction", incoming ? "in" : "out"}}).Increment();
}

void ServiceMetrics::mqtt_refused(std::string_view code) {
  impl_->mqtt_refusals.Add({{"reason", code_label(code)}}).Increment();
}

void ServiceMetrics::http_answered(int status) { impl_->http.Add({{"code", std::to_string(status)}}).Increment(); }

// Const although it sets gauges: the constness covers the pointer impl_, not the Impl behind it.
std::string ServiceMetrics::scrape(const JobService& jobs, const ServiceHealth* health) const {
  for (const EncoderStatus& e : jobs.encoders()) {
    impl_->queue_depth.Add({{"encoder", e.config.name}}).Set(static_cast<double>(e.pending));
    impl_->running.Add({{"encoder", e.config.name}}).Set(e.running ? 1 : 0);
  }
  if (health) {
    impl_->ready.Set(health->readiness(jobs).ready ? 1 : 0);
    const std::string check = health->journal()["check"];
    // The three states are written at each scrape so that the former one falls back to 0: "passed"
    // gives 0, 1, 0, and a word not listed gives three zeros.
    for (const char* state : {"running", "passed", "failed"})
      impl_->journal_check.Add({{"state", state}}).Set(check == state ? 1 : 0);
    // Held in a local because items() merely refers to the Json, which must outlive the loop.
    const Json front_ends = health->front_ends();
    for (const auto& [name, state] : front_ends.items()) {
      // A front end that reports no "up" counts as down.
      const bool up = state.value("up", false);
      impl_->front_end_up.Add({{"front_end", name}}).Set(up ? 1 : 0);
      // The link needs the front end up as well: a link still reported "up" by a front end that is
      // down gives 0.
      if (name == "fias") impl_->fias_link.Add({}).Set(up && state.value("link", "") == "up" ? 1 : 0);
      if (name == "mqtt") impl_->mqtt_connected.Add({}).Set(up && state.value("connected", false) ? 1 : 0);
    }
  } else {
    // Without health, ready means just that jobs are accepted, and the journal and front end
    // gauges are left untouched.
    impl_->ready.Set(jobs.accepting() ? 1 : 0);
  }
  // Collect copies the values as they stand, so it has to come after the gauges are set.
  return prom::TextSerializer().Serialize(impl_->registry.Collect());
}

}  // namespace kelbra::service
