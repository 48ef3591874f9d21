// How the disk queue stores event batches in the records of its storage
// file.
//
// A batch is written as groups, one per run of consecutive events sharing a
// field chain (the same node). Every integer is unsigned 32-bit big-endian:
//
//   group:  length (bytes after this field)
//           field items: tag 0xF0 (visible) or 0xF1 (internal), key length,
//             key, value length, value; visible fields first, in look-up
//             order with shadowed ones, then internal ones
//           0xF2 (end of fields)
//           event count, then per event: line length, line
//
// A record is any number of groups back to back. Decoding gives one batch
// per group, all its events sharing one new node, collected at the zero
// time; lines, keys and values are copied out of the record.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/event.h"
#include "x/error.h"

namespace pivra::diskqueue {

extern const Error ErrInvalidEncoding;  // "invalid encoding"
extern const Error ErrUnexpectedEnd;    // "unexpected end"

inline constexpr uint8_t kTagVisible = 0xF0;
inline constexpr uint8_t kTagInternal = 0xF1;
inline constexpr uint8_t kTagEndOfFields = 0xF2;

// The exact number of bytes EncodeBatch appends for batch (0 without events).
int64_t CalculateEncodedSize(const domain::EventBatch& batch);
// The bytes e takes as a batch of its own; beside events sharing its node
// it takes less.
int64_t CalculateEncodedEventSize(const domain::Event& e);

// Appends the encoding of batch to buf.
void EncodeBatch(std::vector<uint8_t>& buf, const domain::EventBatch& batch);

struct DecodeResult {
  domain::EventBatchPtr batch;   // null on error
  std::span<const uint8_t> rest;  // the bytes after the group
  Error err;                      // ErrEOF on empty input
};

// Decodes the first group of data.
DecodeResult DecodeBatch(std::span<const uint8_t> data);

// The events in a whole record; nothing when its groups do not decode.
std::optional<int64_t> CountEvents(std::span<const uint8_t> record);

}  // namespace pivra::diskqueue
