// Calls a function through its address with 32-bit arguments pushed right to
// left, the way a 32-bit Windows caller does, and reports what the callee did
// to the stack and to the registers it must preserve.
#pragma once

#include <cstdint>

struct ProbeResult {
  std::uint32_t eax;           // the callee's result register
  std::uint32_t bytes_left;    // argument bytes still on the stack after the call
  std::uint32_t saved_intact;  // 1 when EBX, ESI and EDI came back unchanged
};

extern "C" void stack_probe(const void* function, const std::uint32_t* args, std::uint32_t count, ProbeResult* out);
