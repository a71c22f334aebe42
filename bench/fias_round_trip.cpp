// KR -> KA over loopback: the time from the PMS's last byte of a key request
// to the first byte of its answer, with a key desk that answers at once, so
// what is measured is the FIAS interface's own share (framing, the link, the
// mapping, the hop to the service's thread and back, loopback TCP).
//
//   kelbra_fias_round_trip [requests]     (default 5000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interface.hpp"

namespace {

using namespace kelbra::fias;
using Clock = std::chrono::steady_clock;

class AtOnce : public KeyDesk {
 public:
  Ticket submit(const KeyRequest& request, std::function<void(KeyResult)> done) override {
    done(KeyResult{Status::Ok, "Key for room " + request.room + " written", {}, {}, {}, {}, 0});
    return {};
  }
  void journal(const KeyRequest*, const KeyResult&, const Record&, const Record&) override {}
};

// Reads until count records have ended (count ETX bytes).
bool read_records(int fd, int count) {
  char buf[4096];
  while (count > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    count -= static_cast<int>(std::count(buf, buf + n, kEtx));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 5000;
  AtOnce desk;
  Settings settings;
  settings.role = Role::Server;
  settings.link.version = "bench";
  Interface fias(settings, desk, {});
  fias.start();

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(fias.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::perror("connect"), 1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto send = [fd](const Record& r) {
    const std::string bytes = encode(r);
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  send(Record("LS"));
  if (!read_records(fd, 7)) return std::fputs("no handshake\n", stderr), 1;
  send(Record("LA"));

  const Record kr = Record("KR")
                        .add("WS", "FRONT1")
                        .add("RN", "0305")
                        .add("KT", "N")
                        .add("GD", "391230")
                        .add("DT", "11:00")
                        .add("G#", "4711")
                        .add("GN", "Miller");
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(requests));
  for (int i = 0; i < requests + 100; ++i) {
    const auto t0 = Clock::now();
    if (!send(kr) || !read_records(fd, 1)) return std::fputs("link lost\n", stderr), 1;
    if (i >= 100) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  fias.stop();

  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
  };
  std::printf("FIAS KR -> KA over loopback, %d requests, key desk answering at once:\n", requests);
  std::printf("  p50 %.0f us   p99 %.0f us   max %.0f us\n", at(0.5), at(0.99), micros.back());
  return 0;
}
