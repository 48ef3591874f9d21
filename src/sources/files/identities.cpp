/*
 * Finds, moves and creates file IDs inside one staged transaction per pass. Begin opens it,
 * lookups and writes go through it, and End commits it, so the calls in between depend on that
 * order. A file with checksums is keyed by the largest one; a shorter file is keyed by its place,
 * with a mark of its bytes that must still hold before the ID is given out again. GetWithUpgrade
 * also moves an ID to the better key as the file grows, while Set and Create choose the key by the
 * same rule.
 */
#include "sources/files/identities.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pivra::files {

namespace {

database::IdentityKey KeyOf(const Checksum& c) { return {c.Value, c.Size}; }

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A short file's key: its place, as a CRC-64 of device and inode (big
// endian), under Size 0, which no checksum has.
database::IdentityKey ShortKeyOf(const FileNodeHead& file) {
  // The bytes are laid out by shifting, so the key does not depend on the byte order of the
  // machine.
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(file.Dev >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(file.Inode >> (56 - 8 * i));
  }
  return {Crc64(b), 0};
}

// True when `mark` was made at the file's place from bytes that still start
// it.
bool StillStarts(const database::ShortFileMark& mark, const FileNodeHead& file) {
  // The length is compared before the sum because substr would silently clip: a file now shorter
  // than its mark cannot match.
  return mark.Dev == file.Dev && mark.Inode == file.Inode && mark.Birth == file.Birth &&
         mark.Length <= file.Head.size() &&
         Crc64(Bytes(file.Head.substr(0, mark.Length))) == mark.Sum;
}

}  // namespace

std::expected<std::string, Error> NewRandomUUID() {
  std::array<uint8_t, 16> b;
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are there.
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errorf("could not read random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  // Only the upper four bits are replaced: 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    fmt::format_to(std::back_inserter(s), "{:02x}", b[i]);
  }
  return s;
}

// The store is held by reference and must outlive this object.
Identities::Identities(database::IdentitiesStore& store, std::string name, pivralog::Logger logger)
    : store_(store), name_(std::move(name)), logger_(std::move(logger)) {}

Identities NewIdentities(database::IdentitiesStore& store, std::string name, pivralog::Logger logger) {
  return Identities(store, std::move(name), std::move(logger));
}

void Identities::Begin() { tx_.emplace(store_.Transaction(name_)); }

void Identities::End() {
  // An End without a Begin does nothing; after the reset, the asserts in the other methods catch a
  // call made outside a pass.
  if (!tx_) return;
  tx_->Commit();
  tx_.reset();
}

std::optional<std::string> Identities::GetWithUpgrade(const Checksums& sums, const FileNodeHead* file) {
  assert(tx_);
  auto largest = sums.NthLargest(0);
  // Goes from the largest prefix down. An ID stored when the file had only its 256-byte checksum
  // is missed at 512 (k = 0), found at 256 (k = 1) and moved to the 512 key, so the next lookup
  // hits at once.
  for (unsigned k = 0;; ++k) {
    auto c = sums.NthLargest(k);
    if (!c) break;
    auto found = tx_->GetWithMarkSeen(KeyOf(*c));
    if (!found) continue;
    if (k > 0) {
      tx_->ChangeKey(KeyOf(*c), KeyOf(*largest));
      logger_.Debug().Msgf("Upgraded file ID {} from {} B checksum to {} B checksum.", found->ID, c->Size,
                           largest->Size);
    }
    return std::move(found->ID);
  }
  // The scanner passes no file for decompressed contents, which have no place of their own on
  // disk.
  if (file == nullptr) return std::nullopt;

  const database::IdentityKey key = ShortKeyOf(*file);
  auto found = tx_->GetWithMarkSeen(key);
  if (!found) return std::nullopt;
  if (!found->Short || !StillStarts(*found->Short, *file)) {
    // Another file now lives where that short file was.
    tx_->Delete(key);
    return std::nullopt;
  }
  // The mark has been checked by now, so the ID may leave its place key for the checksum key.
  if (largest) {
    tx_->ChangeKey(key, KeyOf(*largest));
    logger_.Debug().Msgf("Upgraded file ID {} from short file identity to {} B checksum.", found->ID,
                         largest->Size);
  } else {
    // Renews the mark with what the file holds now: one marked at 10 bytes that has grown to 40
    // must from here on start with all 40.
    putShort(*file, found->ID);
  }
  return std::move(found->ID);
}

void Identities::putShort(const FileNodeHead& file, std::string_view id) {
  const database::IdentityKey key = ShortKeyOf(file);
  // The cap keeps a mark below the first checksum size, at 255 bytes at most, which also fits the
  // 16-bit length.
  const auto length = static_cast<uint16_t>(std::min<size_t>(file.Head.size(), kSmallestChecksumSize - 1));
  tx_->Put(database::Identity{key.Value, key.Size, std::string(id),
                              database::ShortFileMark{file.Dev, file.Inode, file.Birth, length,
                                                      Crc64(Bytes(file.Head.substr(0, length)))}});
}

void Identities::Set(const Checksums& sums, std::string_view id, const FileNodeHead* file) {
  assert(tx_);
  auto c = sums.NthLargest(0);
  if (!c) {
    if (file == nullptr) return;
    logger_.Debug()
        .Uint("dev", file->Dev)
        .Uint("inode", file->Inode)
        .Int("length", static_cast<int64_t>(file->Head.size()))
        .Str("id", id)
        .Msg("Saving file ID for short file.");
    putShort(*file, id);
    return;
  }
  logger_.Debug().Str("checksum", c->String()).Str("id", id).Msg("Saving file ID for checksum.");
  tx_->Put(database::Identity{c->Value, c->Size, std::string(id)});
}

std::expected<std::string, Error> Identities::Create(const Checksums& sums, const FileNodeHead* file) {
  assert(tx_);
  // The ID is drawn before anything is staged, so a failure leaves the transaction as it was.
  auto id = NewRandomUUID();
  if (!id) return id;
  if (auto c = sums.NthLargest(0)) {
    logger_.Debug().Str("checksum", c->String()).Str("id", *id).Msg("Created file ID with checksum.");
    tx_->Put(database::Identity{c->Value, c->Size, *id});
  } else if (file != nullptr) {
    logger_.Debug()
        .Uint("dev", file->Dev)
        .Uint("inode", file->Inode)
        .Int("length", static_cast<int64_t>(file->Head.size()))
        .Str("id", *id)
        .Msg("Created file ID without checksum.");
    putShort(*file, *id);
  } else {
    // Nothing is staged here, so a later lookup cannot find this ID unless the caller stores it
    // under some key, as the scanner does with the compressed file's own checksums or place.
    logger_.Debug().Str("id", *id).Msg("Created file ID without checksum.");
  }
  return id;
}

}  // namespace pivra::files
