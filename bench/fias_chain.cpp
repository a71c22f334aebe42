// KR -> KA through the whole key service, as `kelbra serve` runs it: the
// FIAS front end over loopback TCP, the encoder's job queue, the desk (the
// card composed, the journal's intent, outcome and answer committed with
// fsync on, the card written and read back) and an encoder that answers at
// once. The encoder's mandated waits are counted, not slept, and printed
// beside the figures: on a real desk they come on top.
//
//   kelbra_fias_chain [requests] [folder]   (default 1000; the journal goes into a new folder
//                                            inside folder, default the temporary folder, removed at the end)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "echo_encoder.hpp"
#include "service/fias/record.hpp"
#include "service/service.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads until count records have ended (count ETX bytes); the last record's text in last.
bool read_records(int fd, int count, std::string* last = nullptr) {
  char buf[4096];
  std::string text;
  while (count > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kelbra::fias::kStx)
        text.clear();
      else if (buf[i] == kelbra::fias::kEtx)
        --count;
      else
        text += buf[i];
    }
  }
  if (last) *last = text;
  return true;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelbra;
  namespace svc = kelbra::service;
  using bench::percentile;
  const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  const std::filesystem::path base = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const auto folder = base / ("kelbra-fias-chain-" + std::to_string(Clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);

  // The service as it ships, on a configuration of its own: the desk
  // (site, workstation, its journal), the encoder, the FIAS server.
  const std::uint16_t port = free_port();
  const auto config_file = folder / "kelbra.toml";
  std::ofstream(config_file) << "[hotel]\nsite = 3413624\n[desk]\nworkstation = \"BENCH\"\n[journal]\npath = \""
                             << (folder / "journal.sqlite").string() << "\"\n[service]\nport = 0\nstate_dir = \""
                             << (folder / "state").string() << "\"\n[service.encoders]\nFRONT1 = \"d12c\"\n"
                             << "[fias]\nrole = \"server\"\nport = " << port << "\n";
  auto config = svc::Configuration::read(config_file);
  if (!config) return std::fprintf(stderr, "%s\n", config.error().c_str()), 1;
  const svc::Log quiet = [](const std::string&) {};
  auto service = svc::Service::open(std::move(*config), svc::ExecutorChoice::Desk, quiet);
  if (!service) return std::fprintf(stderr, "%s\n", service.error().c_str()), 1;
  if (const auto rooms = (*service)->desk()->import_rooms("room,lock\n0305,0103-0005\n", false); !rooms)
    return std::fprintf(stderr, "%s\n", rooms.error().c_str()), 1;
  if (const auto started = (*service)->start(); !started || !*started)
    return std::fprintf(stderr, "the service did not start: %s\n", started ? "" : started.error().c_str()), 1;

  int fd = -1;
  for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      ::usleep(20'000);
    }
  }
  if (fd < 0) return std::perror("connect"), 1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto send = [fd](const fias::Record& r) {
    const std::string bytes = fias::encode(r);
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  send(fias::Record("LS"));
  if (!read_records(fd, 7)) return std::fputs("no handshake\n", stderr), 1;
  send(fias::Record("LA"));

  // A departure a week ahead, as the PMS writes it.
  const std::time_t week = std::time(nullptr) + 7 * 24 * 3600;
  char gd[8];
  std::strftime(gd, sizeof gd, "%y%m%d", std::localtime(&week));
  std::vector<double> ms;
  bench::EchoCounters& echo = bench::echo_counters();
  echo = {};
  for (int i = 0; i < requests; ++i) {
    const fias::Record kr = fias::Record("KR")
                                .add("WS", "FRONT1")
                                .add("RN", "0305")
                                .add("KT", i % 2 ? "D" : "N")
                                .add("GD", gd)
                                .add("DT", "11:00")
                                .add("G#", std::to_string(4700 + i));
    const auto t0 = Clock::now();
    std::string answer;
    if (!send(kr) || !read_records(fd, 1, &answer)) return std::fputs("link lost\n", stderr), 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (answer.find("|ASOK|") == std::string::npos)
      return std::fprintf(stderr, "request %d answered %s\n", i, answer.c_str()), 1;
  }
  ::close(fd);
  (*service)->stop();

  std::printf("FIAS KR -> KA through the service and the desk (journal fsync on), %d requests, new and duplicate:\n",
              requests);
  std::printf(
      "  p50 %.3f ms   p90 %.3f ms   p99 %.3f ms   max %.3f ms   encoder's own waits %.1f ms per key (counted, "
      "not slept)\n",
      percentile(ms, 0.50), percentile(ms, 0.90), percentile(ms, 0.99), percentile(ms, 1.0),
      static_cast<double>(echo.waited_ms) / requests);
  std::filesystem::remove_all(folder);
  return 0;
}
