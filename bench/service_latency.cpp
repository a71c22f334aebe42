// The key service's own share of a job: the service as `kelbra serve`
// assembles it (queues, journal, HTTP API) over the echo encoder (waits counted, not slept), driven over
// loopback by 1, 10 and 50 clients, each on its own keep-alive connection
// sending POST /v1/jobs?wait=10 for a guest card and reading the answer (one
// thread drives all connections, as a load generator does).
//
// added latency = the client's whole round trip: the echo encoder answers at
// once and its waits are counted, not slept, so all of it is the service's
// (the journal's commits inside the desk's operations included). Also the
// resident memory after 100 jobs and after 10,000.
//
//   kelbra_bench_service [--jobs N] [--no-journal] [--desk] [--threads T]
//     N jobs per client count (default 2000); --no-journal: the journal's share
//     left out; --desk: every job through the desk as `kelbra serve` runs it
//     (verified writes, the desk's SQLite journal on this disk too); T: the HTTP
//     server's threads (default: the service's own, 2)
//   kelbra_bench_service --journal-sizes [N...]
//     the journal alone at N entries (default 1000 100000 1000000), written
//     through the service's own write path: start-up (open, quick_check, the
//     start's reads) and resident memory after it, kelbra serve's start to its
//     first answer after a clean stop and after an unclean one, and the newest
//     page and each filtered query of GET /v1/journal, min/median/max of
//     several runs
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "desk/clock.hpp"
#include "echo_encoder.hpp"
#include "service/service.hpp"

namespace {

namespace svc = kelbra::service;
using Clock = std::chrono::steady_clock;

// An executor that counts the jobs that failed.
class CountingExecutor : public svc::Executor {
 public:
  explicit CountingExecutor(svc::Executor& inner) : inner_(inner) {}
  bool flush() override { return inner_.flush(); }
  const kelbra::desk::Journal* intent_journal() const override { return inner_.intent_journal(); }
  std::vector<std::string> desk_operations() const override { return inner_.desk_operations(); }
  std::optional<svc::FieldError> check(const svc::Operation& op) const override { return inner_.check(op); }
  void interrupted(kelbra::EncoderKind kind, const svc::JobSnapshot& job) override { inner_.interrupted(kind, job); }

  svc::Outcome run(kelbra::EncoderKind kind, const svc::Operation& op, const svc::JobSnapshot& job,
                   const svc::Progress& progress) override {
    svc::Outcome o = inner_.run(kind, op, job, progress);
    if (o.error) failures.fetch_add(1);
    return o;
  }

  std::atomic<int> failures{0};

 private:
  svc::Executor& inner_;
};

// For telling the journal's share from the rest: keeps nothing.
class NoJournal : public svc::JobJournal {
 public:
  bool write(const Lines&) override { return true; }
  bool sync() override { return true; }
  svc::JournalStart start(std::size_t, const std::string&) override { return {}; }
  svc::JournalPage query(const svc::JournalQuery&) override { return {}; }
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One keep-alive connection of the load: its answer read as it comes.
struct Client {
  int fd = -1;
  bool d12c = false;
  std::string buffer;
  Clock::time_point sent_at;

  std::string expect = "201";  // the answer's status
  std::string body;            // the last answer's

  Client(std::uint16_t port, bool on_d12c) : d12c(on_d12c) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  Client(const Client&) = delete;
  ~Client() { ::close(fd); }

  void send(const std::string& request) {
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, 0);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads what has come; true once a whole answer is in (and taken out).
  bool answered() {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer.append(chunk, static_cast<std::size_t>(n));
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto cl = buffer.find("Content-Length: ");
    const std::size_t length = cl < head_end ? std::stoul(buffer.substr(cl + 16)) : 0;
    if (buffer.size() < head_end + 4 + length) return false;
    if (buffer.compare(9, 3, expect) != 0) throw std::runtime_error("answer: " + buffer.substr(0, head_end));
    body = buffer.substr(head_end + 4, length);
    buffer.erase(0, head_end + 4 + length);
    return true;
  }
};

// The keys' validity on the service's clock (the machine's), from now to noon two days
// later: the desk refuses an end already past.
const std::string& validity() {
  static const std::string text = [] {
    const auto begin = kelbra::desk::card_now(kelbra::util::machine_clock());
    const auto end = begin ? kelbra::desk::days_after(*begin, 2, 12, 0) : begin;
    if (!end) throw std::runtime_error("no key can be valid from now: " + end.error().message);
    return R"("begin":")" + begin->iso() + R"(","end":")" + end->iso() + '"';
  }();
  return text;
}

std::string request_for(const std::string& encoder, const std::string& token, std::uint16_t port, int number) {
  const std::string body = R"({"encoder":")" + encoder + R"(","operation":"issue","params":{"card":{"kind":"guest",)" +
                           R"("site":3413624,"card_no":)" + std::to_string(number % 256) + R"(,"lock":"0102-0304",)" +
                           validity() + "}}}";
  return "POST /v1/jobs?wait=10 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
         token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Round trips in microseconds, one per job. One thread drives every
// connection (epoll), so that the load itself costs little beside the service.
std::vector<double> run(int clients, int jobs, std::uint16_t port, const std::string& token) {
  std::vector<std::unique_ptr<Client>> all;
  const int poll = ::epoll_create1(0);
  int sent = 0;
  auto send_next = [&](Client& c) {
    c.sent_at = Clock::now();
    c.send(request_for(c.d12c ? "d12c" : "d12", token, port, sent++));
  };
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_unique<Client>(port, i % 2 == 1));
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = all.back().get();
    ::epoll_ctl(poll, EPOLL_CTL_ADD, all.back()->fd, &e);
  }
  for (auto& c : all)
    if (sent < jobs) send_next(*c);
  std::vector<double> latencies;
  while (static_cast<int>(latencies.size()) < jobs) {
    epoll_event ready[64];
    const int n = ::epoll_wait(poll, ready, 64, 10000);
    if (n <= 0) throw std::runtime_error("no answer within 10 s");
    for (int i = 0; i < n; ++i) {
      Client& c = *static_cast<Client*>(ready[i].data.ptr);
      if (!c.answered()) continue;
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent_at).count());
      if (sent < jobs) send_next(c);
    }
  }
  ::close(poll);
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

}  // namespace

// The floors a job's latency is measured against, in this run, in µs (p99):
// the disk's append + fdatasync, and a round trip over the same HTTP stack
// that does nothing (GET /healthz on the same server, one keep-alive client).
double fsync_floor(const std::filesystem::path& dir) {
  const auto file = dir / "fsync-floor";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string block(3000, 'x');
  std::vector<double> us;
  for (int i = 0; i < 1000; ++i) {
    const auto t = Clock::now();
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fdatasync(fd) != 0)
      throw std::runtime_error("fsync floor: the disk refused");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  ::close(fd);
  std::filesystem::remove(file);
  std::ranges::sort(us);
  return kelbra::bench::percentile(us, 0.99);
}

double transport_floor(std::uint16_t port) {
  Client c(port, false);
  c.expect = "200";
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    const auto t = Clock::now();
    c.send(request);
    while (!c.answered()) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  std::ranges::sort(us);
  return kelbra::bench::percentile(us, 0.99);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string spread(std::vector<double> v) {
  std::ranges::sort(v);
  char out[64];
  std::snprintf(out, sizeof out, "%7.2f %7.2f %7.2f", v.front(), v[v.size() / 2], v.back());
  return out;
}

// n entries as the service writes them: jobs of three states each (pending,
// processing, done), over 500 rooms, 7 actors, 2 encoders, 3 operations; one
// job in 50 an error, one in 10 keyed; times one second apart up to now.
void fill(svc::DatabaseJournal& journal, std::size_t n) {
  const auto now = std::chrono::system_clock::now();
  const auto start = now - std::chrono::seconds{static_cast<long long>(n)};
  constexpr const char* kOperations[] = {"room_key", "issue", "read_card"};
  svc::JobJournal::Lines lines;
  std::uint64_t id = 0;
  for (std::size_t written = 0; written < n;) {
    ++id;
    svc::JobSnapshot job;
    job.id = id;
    job.request.encoder = id % 2 ? "front1" : "back";
    job.request.operation = kOperations[id % 3];
    job.request.actor = "clerk" + std::to_string(id % 7);
    job.request.reference = "R" + std::to_string(100000 + id / 3);
    if (id % 10 == 0) job.request.idempotency_key = "key-" + std::to_string(id);
    job.request.params = {{"room", std::to_string(100 + id % 500)}, {"action", "new"}, {"nights", 2}};
    job.created = svc::utc_text(start + std::chrono::seconds{static_cast<long long>(written)});
    for (const svc::JobState state : {svc::JobState::Pending, svc::JobState::Processing, svc::JobState::Done}) {
      if (written == n) break;
      job.state = state == svc::JobState::Done && id % 50 == 0 ? svc::JobState::Error : state;
      if (state != svc::JobState::Pending) job.started = job.created;
      if (state == svc::JobState::Done) {
        job.finished = job.created;
        if (job.state == svc::JobState::Error)
          job.error = svc::JobError{1003, "The encoder did not answer; check its cable."};
        else
          job.result = svc::Json{{"room", job.request.params["room"]}, {"written", true}, {"verified", true}};
      }
      lines.jobs.push_back(svc::journal_row(job));
      lines.jobs.back().at = job.created;
      ++written;
    }
    if (lines.jobs.size() >= 3000 || written == n) {
      journal.write(lines);
      lines.jobs.clear();
    }
  }
}

// kelbra serve's start on the journal in dir to its first answer (GET
// /healthz over loopback), and to its check's end. unclean: a process that
// had the file open ended without closing it first, as a crash does, so the
// check comes before the service answers.
struct FirstAnswer {
  double answered_ms = 0, checked_ms = 0;
};
std::optional<FirstAnswer> serve_until_answered(const std::filesystem::path& dir, bool unclean) {
  if (unclean) {
    const pid_t child = ::fork();
    if (child == 0) {
      const auto left_open =
          kelbra::desk::Journal::open((dir / "journal.sqlite").string(), kelbra::util::machine_clock());
      std::_Exit(left_open ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) return std::nullopt;
  }
  auto config = svc::Configuration::read("");
  if (!config) return std::nullopt;
  config->service.port = 0;
  config->service.state_dir = dir;
  const auto began = Clock::now();
  auto service = svc::Service::open(std::move(*config), svc::ExecutorChoice::Device, [](const std::string&) {});
  if (!service) return std::fprintf(stderr, "%s\n", service.error().c_str()), std::nullopt;
  if (const auto started = (*service)->start(); !started || !*started) return std::nullopt;
  const std::uint16_t port = (*service)->settings().port;
  Client c(port, false);
  c.expect = "200";
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  FirstAnswer out;
  for (;;) {
    c.send(request);
    while (!c.answered()) {
    }
    const double now = ms_since(began);
    if (out.answered_ms == 0) out.answered_ms = now;
    out.checked_ms = now;  // an unclean stop's check is over before the first answer
    if (c.body.find("\"passed\"") != std::string::npos) break;
    if (c.body.find("\"failed\"") != std::string::npos) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (*service)->stop();
  return out;
}

int journal_sizes(std::vector<std::size_t> sizes) {
  if (sizes.empty()) sizes = {1000, 100000, 1000000};
  const auto& clock = kelbra::util::machine_clock();
  std::printf("the journal at N entries: ms, min median max of 5 runs (start-up: of 3)\n");
  for (const std::size_t n : sizes) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("kelbra-bench-journal-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "journal.sqlite").string();
    {
      auto database = kelbra::desk::Journal::open(file, clock);
      if (!database) return std::fprintf(stderr, "%s\n", database.error().message.c_str()), 1;
      svc::DatabaseJournal journal(**database, clock);
      const auto begun = Clock::now();
      fill(journal, n);
      std::printf("N = %zu: written in %.1f s, %.1f MB\n", n, ms_since(begun) / 1000,
                  static_cast<double>(std::filesystem::file_size(file)) / 1e6);
    }
    std::vector<double> open_ms, check_ms, start_ms;
    long rss = 0;
    for (int run = 0; run < 3; ++run) {
      const long before = rss_kib();
      auto t = Clock::now();
      auto database = kelbra::desk::Journal::open(file, clock);
      open_ms.push_back(ms_since(t));
      t = Clock::now();
      if (!(*database)->check()) return std::fprintf(stderr, "quick_check failed\n"), 1;
      check_ms.push_back(ms_since(t));
      svc::DatabaseJournal journal(**database, clock);
      t = Clock::now();
      const svc::JournalStart s =
          journal.start(1000, svc::utc_text(std::chrono::system_clock::now() - std::chrono::hours{24}));
      start_ms.push_back(ms_since(t));
      if (run == 2) rss = rss_kib() - before;
      if (s.last_id == 0) return std::fprintf(stderr, "the start found no job\n"), 1;
    }
    std::printf("  %-28s %s\n", "open", spread(open_ms).c_str());
    std::printf("  %-28s %s\n", "quick_check", spread(check_ms).c_str());
    std::printf("  %-28s %s   (resident memory +%ld KiB)\n", "start's reads", spread(start_ms).c_str(), rss);
    for (const bool unclean : {false, true}) {
      std::vector<double> answered_ms, checked_ms;
      for (int run = 0; run < 3; ++run) {
        const auto first = serve_until_answered(dir, unclean);
        if (!first) return std::fprintf(stderr, "kelbra serve did not start or its check failed\n"), 1;
        answered_ms.push_back(first->answered_ms);
        checked_ms.push_back(first->checked_ms);
      }
      const char* after = unclean ? "after an unclean stop" : "after a clean stop";
      std::printf("  %-40s %s   (check passed by %s)\n", (std::string("first answer, ") + after).c_str(),
                  spread(answered_ms).c_str(), spread(checked_ms).c_str());
    }
    auto database = kelbra::desk::Journal::open(file, clock);
    const auto recent = svc::utc_text(std::chrono::system_clock::now() - std::chrono::minutes{10});
    // Before every entry: what a page of an earlier period costs.
    const auto hour_ago = svc::utc_text(std::chrono::system_clock::now() - std::chrono::hours{1});
    const auto day_ago = svc::utc_text(std::chrono::system_clock::now() - std::chrono::hours{24});
    // The history is one job a second up to now; a page of the time before it finds nothing.
    const auto before_all =
        svc::utc_text(std::chrono::system_clock::now() - std::chrono::seconds{n} - std::chrono::hours{24});
    using Filter = kelbra::desk::JournalQuery;
    const std::pair<const char*, Filter> queries[] = {
        {"newest page", Filter{}},
        {"room", Filter{.room = "305"}},
        {"reference", Filter{.reference = "R100042"}},
        {"actor", Filter{.actor = "clerk3"}},
        {"state=error", Filter{.state = "error"}},
        {"operation=issue", Filter{.operation = "issue"}},
        {"encoder=back", Filter{.encoder = "back"}},
        {"since (10 min ago)", Filter{.since = recent}},
        {"until (an hour ago)", Filter{.until = hour_ago}},
        {"since, until (a day, an hour ago)", Filter{.since = day_ago, .until = hour_ago}},
        {"until before the first entry", Filter{.until = before_all}},
    };
    for (const auto& [name, q] : queries) {
      for (const bool counted : {false, true}) {
        std::vector<double> ms;
        std::size_t found = 0;
        for (int run = 0; run < 5; ++run) {
          Filter f = q;
          f.count = counted;
          const auto t = Clock::now();
          const auto page = (*database)->job_history(f);
          ms.push_back(ms_since(t));
          found = page ? page->entries.size() : 0;
        }
        std::printf("  %-28s %s   (%zu entries%s)\n", (std::string(name) + (counted ? " +total" : "")).c_str(),
                    spread(ms).c_str(), found, counted ? ", and the total counted" : "");
      }
    }
    std::filesystem::remove_all(dir);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--journal-sizes") == 0) {
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
    return journal_sizes(sizes);
  }
  int jobs = 2000;
  bool no_journal = false, with_desk = false;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) jobs = std::max(100, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--no-journal") == 0) no_journal = true;
    if (std::strcmp(argv[i], "--desk") == 0) with_desk = true;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
  }

  const auto dir = std::filesystem::temp_directory_path() / ("kelbra-bench-service-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The service as it ships, its defaults but for the folders, a free port,
  // a queue long enough for the load and the threads asked for.
  auto config = svc::Configuration::read("");
  if (!config) return std::fprintf(stderr, "%s\n", config.error().c_str()), 1;
  config->service.port = 0;
  config->service.state_dir = dir;
  config->service.queue_limit = 1000;
  if (threads > 0) config->service.threads = threads;
  config->desk.workstation = "BENCH";
  config->desk.journal = (dir / "desk.sqlite").string();
  const std::string journal_file = no_journal  ? "left out"
                                   : with_desk ? config->desk.journal
                                               : config->service.journal_database().string();
  CountingExecutor* counting = nullptr;
  svc::Overrides overrides;
  overrides.executor = [&counting](svc::Executor& inner) {
    auto wrapper = std::make_unique<CountingExecutor>(inner);
    counting = wrapper.get();
    return wrapper;
  };
  if (no_journal) overrides.journal = std::make_unique<NoJournal>();
  auto service = svc::Service::open(
      std::move(*config), with_desk ? svc::ExecutorChoice::Desk : svc::ExecutorChoice::Device,
      [](const std::string&) {}, std::move(overrides));
  if (!service) return std::fprintf(stderr, "%s\n", service.error().c_str()), 1;
  std::string why;
  const std::string token = (*service)->tokens().add("bench", why)->token;
  if (const auto started = (*service)->start(); !started || !*started)
    return std::fprintf(stderr, "the service did not start: %s\n", started ? "" : started.error().c_str()), 1;
  CountingExecutor& executor = *counting;
  const std::uint16_t port = (*service)->settings().port;

  std::printf("latency per job, the whole round trip (%d jobs each, %s, journal %s)\n", jobs,
              with_desk ? "through the desk" : "device operations", journal_file.c_str());
  run(1, 200, port, token);  // warm up
  const double fsync_p99 = fsync_floor(dir), transport_p99 = transport_floor(port);
  // A lone job needs two commits on the disk (its intent, its outcome) and one round trip.
  const double floor = 2 * fsync_p99 + transport_p99;
  std::printf("floors in this run: fsync p99 %.1f us, transport p99 %.1f us; a lone job's floor %.1f us\n", fsync_p99,
              transport_p99, floor);
  std::printf("%8s %10s %10s %10s %12s\n", "clients", "p50 us", "p99 us", "max us", "p99 / floor");
  for (const int clients : {1, 10, 50}) {
    const auto l = run(clients, jobs, port, token);
    std::printf("%8d %10.1f %10.1f %10.1f %12.2f\n", clients, kelbra::bench::percentile(l, 0.50),
                kelbra::bench::percentile(l, 0.99), l.back(), kelbra::bench::percentile(l, 0.99) / floor);
  }

  // Memory: a fresh count of jobs after the runs above have warmed the heap.
  const long before = rss_kib();
  std::size_t done = 0;
  long at_100 = 0;
  while (done < 10000) {
    const int batch = done < 100 ? 100 : 1000;
    run(10, batch, port, token);
    done += static_cast<std::size_t>(batch);
    if (done == 100) at_100 = rss_kib();
  }
  const long at_10000 = rss_kib();
  std::printf("resident memory: %ld KiB before, %ld KiB after 100 more jobs, %ld KiB after 10,000 (%d failed jobs)\n",
              before, at_100, at_10000, executor.failures.load());

  (*service)->stop();
  std::filesystem::remove_all(dir);
  return executor.failures.load() == 0 ? 0 : 1;
}
