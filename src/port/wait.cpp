// The real wait, kept out of the core so that tests can link a recording one.
#include "port/port.hpp"
#include "port/trace.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#endif

namespace kelbra::port {

void wait_ms(std::uint32_t ms) {
  trace::waited(ms);
#ifdef _WIN32
  Sleep(ms);
#else
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
#endif
}

}  // namespace kelbra::port
