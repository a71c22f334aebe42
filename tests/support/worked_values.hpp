// The arguments of the worked card images that tests across the tree share.
#pragma once

#include <cstdint>

namespace kelbra::test::worked {

inline constexpr std::int32_t kSite = 0x345678;
inline constexpr const char* kBegin = "2506151430";  // packs to 06 7B 9E
inline constexpr const char* kEnd = "2612312359";    // packs to 1C FD FB
inline constexpr const char* kIssue = "2506151430";
inline constexpr const char* kLock = "01020304";
inline constexpr const char* kTimeOfDay = "0830";  // 0x43

}  // namespace kelbra::test::worked
