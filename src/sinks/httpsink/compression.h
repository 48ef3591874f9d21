// How a worker compresses request bodies: gzip, raw DEFLATE, none, or "auto"
// (gzip until the endpoint refuses the encoding once, then none for the rest
// of the worker's life).
//
// A compression writes the body into the worker's buffer: NewWriter gives the
// Writer a protocol encodes into, Close ends the stream. The body is
// compressed as it is written (zlib), so the plain body is never held whole:
// only the compressed one grows in the destination. The compressor is made
// at the first body and reset for every later one, so a worker allocates its
// zlib state once. Compressed requests carry a random X-Padding header so the
// size of a compressed body does not tell an observer as much about its
// content.
//
// Thread-safety: a compression belongs to one worker and is used by one
// thread at a time.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sinks/httpsink/body.h"
#include "x/error.h"
#include "httpclient/client.h"

namespace pivra::httpsink {

// A streaming compressor that appends its output to a string.
class compressor {
 public:
  virtual ~compressor() = default;
  // Ends the stream (trailer, final block) into the destination.
  virtual Error Close() = 0;
  // Starts a new stream into `dst`.
  virtual void Reset(std::string& dst) = 0;
  virtual Error Write(std::string_view bytes) = 0;
};

// Makes a compressor writing into `dst` at `level` (already checked: -2, -1
// or 1 to 9).
using writerFactory = std::expected<std::unique_ptr<compressor>, Error> (*)(std::string& dst, int level);

std::expected<std::unique_ptr<compressor>, Error> newGzipCompressor(std::string& dst, int level);
std::expected<std::unique_ptr<compressor>, Error> newDeflateCompressor(std::string& dst, int level);

class compression {
 public:
  virtual ~compression() = default;
  // Ends the body begun by NewWriter: the destination then holds it whole.
  virtual Error Close() = 0;
  // Switches to the fall-back method; true when that happened now.
  virtual bool Fallback() = 0;
  virtual std::string GetDescription() const = 0;
  // False when bodies go out as they are (no compression, now).
  virtual bool Compresses() const = 0;
  // A writer for a body that Close leaves in `dst` (emptied here); valid
  // until the next NewWriter. `plainSize` is the expected size of the plain
  // body, 0 when not known: `dst` gets the room that body is expected to
  // take as sent, at once (see reserveEmpty); compressed, once an earlier
  // body has shown the ratio.
  virtual std::expected<Writer*, Error> NewWriter(std::string& dst, size_t plainSize = 0) = 0;
  virtual void SetHeaders(xhttp::Headers& headers) = 0;
};

// The compression named in the configuration: "gzip", "deflate", "none", and
// anything else (the configuration's "auto") as gzip with the fall-back to
// none. `level` 0 is the compressor's default; "auto" always uses the
// default. A level DEFLATE does not know (only -2, -1 and 1 to 9 are valid)
// is refused here rather than at every body, where it would drop every group.
std::expected<std::unique_ptr<compression>, Error> newCompression(std::string_view name, int64_t level);

// n repetitions of "00", n uniform in 0..16 from the kernel's random source.
std::string newPadding();

}  // namespace pivra::httpsink
