// The tailer's input: a file's bytes (plain, gzip or bzip2, chosen by
// content; UTF-8 or UTF-16 by mark or by setting) read through the reader the
// tailer sets up, into its carry-over buffer, cut into events by the line
// scanner (one per line or multi-line, with an event size cut) and, for
// UTF-16, converted to UTF-8. The file is an anonymous memory file: nothing
// on disk. Decompressed output is read up to 256 KiB, so that a small bomb
// does not count as a finding (the tailer reads a step at a time, too), and
// held bytes without a line ending are dropped beyond 16 KiB, as the tailer
// cuts a line longer than its chunk. Reads are at least 512 bytes: a scan
// starts over from the first held byte, so tiny reads into a large hold
// would only measure this loop.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pivralog/logger.h"
#include "sources/files/filesource/input.h"
#include "sources/util/file.h"
#include "sources/util/line_endings.h"
#include "sources/util/line_scanner.h"
#include "sources/util/multiline.h"

using pivra::fuzz::Check;

namespace {

using namespace pivra;


constexpr size_t kMaxOutput = 256 << 10;
constexpr size_t kMaxHeld = 16 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::array<std::optional<std::string>, 5> kEncodings = {
      std::nullopt, std::nullopt, std::string("UTF-8"), std::string("UTF-16LE"), std::string("UTF-16BE")};
  const std::optional<std::string>& configured = kEncodings[in.ConsumeIntegralInRange<size_t>(0, 4)];
  const int64_t maxEventSize = in.ConsumeIntegralInRange<int64_t>(0, 512);
  const bool multiline = in.ConsumeBool();
  const size_t step = in.ConsumeIntegralInRange<size_t>(512, 8192);
  const std::vector<uint8_t> content = in.ConsumeRemainingBytes<uint8_t>();

  const int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
  Check(fd >= 0);
  sourceutil::File file(fd, "fuzz-input");
  if (!content.empty()) {
    Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
  }
  Check(lseek(fd, 0, SEEK_SET) == 0);

  auto choice = filesource::setupReader(file, pivralog::Logger());
  if (!choice) return 0;
  filesource::Reader& reader = *choice->reader;

  filesource::byteBuffer buffer;
  buffer.ensureRoom(4096);
  Error err = buffer.readFromN(reader, 4096);
  bool eof = err.Is(filesource::ErrEOF);
  if (err && !eof) return 0;
  auto enc = filesource::detectEncoding(configured, buffer.bytes());
  if (!enc) return 0;
  const bool utf16 = filesource::UTF16(*enc);
  const bool le = filesource::DecodeLittleEndian(*enc);
  buffer.discard(std::min(filesource::SkipBytes(*enc), buffer.len()));

  sourceutil::LineScanner scanner;
  scanner.LineEnding = utf16 ? sourceutil::AutoDetectLineEndingsUTF16(filesource::LineByteOrder(*enc))
                             : sourceutil::DetectLineEndingFunc(sourceutil::AutoDetectLineEndings);
  if (multiline) {
    auto cont = sourceutil::NewMultiLineContinuationFunc("", "^\\s");
    Check(cont.has_value());
    scanner.IsContinuation = *cont;
    if (utf16) {
      scanner.IsContinuation = [inner = *cont, le](std::string_view line) {
        return inner(filesource::DecodeUTF16(line, le));
      };
    }
  }
  scanner.MaxEventSize = maxEventSize;

  size_t total = buffer.len();
  for (;;) {
    const std::string_view held = buffer.bytes();
    const uint32_t consumed = scanner.scan(held, eof, [&](uint32_t offset, uint32_t length) {
      Check(static_cast<size_t>(offset) + length <= held.size());
      if (maxEventSize > 0) Check(length <= maxEventSize);
      if (utf16) (void)filesource::DecodeUTF16(held.substr(offset, length), le);
      return true;
    });
    Check(consumed <= held.size());
    buffer.discard(consumed);
    if (buffer.len() > kMaxHeld) buffer.reset();
    if (eof || total >= kMaxOutput) break;
    buffer.ensureRoom(step);
    err = buffer.readFromN(reader, step);
    total += step;
    eof = err.Is(filesource::ErrEOF);
    if (err && !eof) break;
  }
  return 0;
}
