// The desk the benchmarks issue keys at: site 3413624, workstation BENCH,
// room 0305 (lock 0103-0005), its journal a real database file in folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desk/config.hpp"
#include "desk/journal.hpp"

namespace kelbra::bench {

struct BenchDesk {
  desk::Config config;
  std::unique_ptr<desk::Journal> journal;
};

inline std::expected<BenchDesk, std::string> open_bench_desk(const std::filesystem::path& folder) {
  BenchDesk d;
  d.config.site = SiteCode::make(3413624).value();
  d.config.workstation = "BENCH";
  d.config.journal = (folder / "journal.sqlite").string();
  auto journal = desk::Journal::open(d.config.journal, util::machine_clock());
  if (!journal) return std::unexpected(journal.error().message);
  const std::vector<desk::Room> rooms = {{"0305", LockNumber::parse("0103-0005").value(), "", ""}};
  if (const auto imported = (*journal)->import_rooms(rooms, false); !imported)
    return std::unexpected(imported.error().message);
  d.journal = std::move(*journal);
  return d;
}

}  // namespace kelbra::bench
