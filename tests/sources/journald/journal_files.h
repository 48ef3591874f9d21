// Real journal files for tests, written by systemd-journal-remote from
// entries in the journal's export format.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace pivra::testing {

inline constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";
// The boot of the fixtures unless an entry names another.
inline constexpr const char* kFixtureBoot = "0123456789abcdef0123456789abcdef";

using JournalEntry = std::vector<std::pair<std::string, std::string>>;

// Entry number `seq`: its fields with a realtime timestamp of seq seconds
// after a fixed time, a monotonic one of seq seconds, and the boot.
inline JournalEntry Entry(int seq, JournalEntry fields, std::string boot = kFixtureBoot) {
  fields.emplace_back("__REALTIME_TIMESTAMP", std::to_string(1'700'000'000'000'000 + int64_t{seq} * 1'000'000));
  fields.emplace_back("__MONOTONIC_TIMESTAMP", std::to_string(int64_t{seq} * 1'000'000 + 1));
  fields.emplace_back("_BOOT_ID", std::move(boot));
  return fields;
}

// The export format: "NAME=value" lines, or, for a value with control or
// non-ASCII bytes, the name, a line feed, the length as 64-bit little
// endian and the raw value; an empty line after every entry.
inline std::string ExportFormat(const std::vector<JournalEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    for (const auto& [name, value] : entry) {
      bool binary = false;
      for (unsigned char c : value) binary = binary || c < 0x20 || c >= 0x7f;
      if (!binary) {
        out += name + "=" + value + "\n";
        continue;
      }
      out += name + "\n";
      uint64_t n = value.size();
      for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
      out += value + "\n";
    }
    out += "\n";
  }
  return out;
}

// Appends the entries to the journal file `file` (made when missing).
// Returns "" or what went wrong.
inline std::string WriteJournal(const std::filesystem::path& file, const std::vector<JournalEntry>& entries) {
  if (!std::filesystem::exists(kJournalRemote)) return std::string(kJournalRemote) + " is not installed";
  const std::filesystem::path input = file.string() + ".export";
  {
    std::ofstream out(input, std::ios::binary);
    out << ExportFormat(entries);
  }
  const std::string cmd =
      fmt::format("{} --split-mode=none -o '{}' '{}' 2>/dev/null", kJournalRemote, file.string(), input.string());
  const int rc = std::system(cmd.c_str());
  std::filesystem::remove(input);
  return rc == 0 ? "" : fmt::format("{} exited with {}", kJournalRemote, rc);
}

}  // namespace pivra::testing
