/*
 * Holds a tailer's file handle and judges its state for the tailer. An error from Open goes to
 * Lose, which either starts a wait with a timer or declines, and StopLooking ends that wait.
 * KeepHead must run before SameHead can tell anything, since the latter compares against the
 * stored length and checksum.
 */
#include "sources/files/filesource/file_life.h"

#include <cerrno>
#include <span>
#include <utility>

#include "domain/signals.h"
#include "sources/files/filesource/tailer.h"
#include "x/syserr.h"

#include <zlib.h>

namespace pivra::filesource {
namespace {

// What of a file's first bytes tells it apart.
constexpr size_t kHeadBytes = 4096;

uint32_t headCRC(std::string_view b) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

}  // namespace

Error FileLife::Open(const pivralog::Logger& log) {
  auto f = opener_();
  if (!f) return f.error();
  file_ = std::move(*f);
  log.Trace().Int("count", addOpenFiles(1)).Msg("File handle opened");
  return {};
}

void FileLife::Close(const pivralog::Logger& log) {
  // The count drops even when closing fails, so call this once per successful Open.
  if (Error cerr = file_.Close()) log.Error().Err(cerr).Msg("failed to close file");
  log.Trace().Int("count", addOpenFiles(-1)).Msg("File handle closed");
}

bool FileLife::Lose(const Error& err, rt::Clock& clock, rt::Duration after, std::function<void()> lookAgain,
                    const pivralog::Logger& log) {
  // A leaving file is not waited for, and errors other than ENOENT stay with the caller.
  if (leaving_ || ErrnoOf(err) != ENOENT) return false;
  lost_ = true;
  log.Debug().Err(err).Msg("The file was not found; waiting for the discovery to say where it went.");
  lostTimer_ = clock.AfterFunc(after, std::move(lookAgain));
  return true;
}

void FileLife::StopLooking() {
  lost_ = false;
  lostTimer_.reset();
}

// A short head keeps its own length: with 100 bytes kept, later growth to 5000 still compares only
// those 100.
void FileLife::KeepHead(std::string_view head) {
  head = head.substr(0, kHeadBytes);
  headLength_ = head.size();
  headSum_ = headCRC(head);
}

bool FileLife::SameHead() {
  if (headLength_ == 0) return true;
  char head[kHeadBytes];
  auto n = file_.ReadAt(std::span<char>(head, headLength_), 0);
  // A failed or short read counts as a changed file.
  return n && *n == headLength_ && headCRC(std::string_view(head, headLength_)) == headSum_;
}

FileLife::Start FileLife::Begin(int64_t offset, int64_t length) const {
  // Offset 500 with length 500 continues at the position; with length 300 a copy has nothing new,
  // another file restarts.
  if (offset <= length) return Start::atPosition;
  return copy_ ? Start::nothingNew : Start::fromTheStart;
}

void FileLife::WarnUnread(int64_t offset, int64_t length, const Error& err, const pivralog::Logger& log) const {
  if (err.Is(domain::signalWrongHandle) || offset >= length) return;
  log.Warn().Int("offset", offset).Int("length", length).Msg(
      "The file left the patterns while it was closed for want of descriptors and could not be found again; "
      "what it held past the offset was not read.");
}

}  // namespace pivra::filesource
