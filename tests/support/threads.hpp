// Runs a function on a thread of its own, whose pseudo-random state is new.
#pragma once

#include <thread>
#include <type_traits>
#include <utility>

namespace kelbra::test {

template <typename F>
auto on_new_thread(F&& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::thread(std::forward<F>(f)).join();
  } else {
    R result{};
    std::thread([&] { result = f(); }).join();
    return result;
  }
}

}  // namespace kelbra::test
