// The disk queue's stored records and its import of an older queue's files.
// The first byte picks the path: 0-127 decodes the rest as the groups of a
// queue file (each decoded batch is encoded again, and must come back the
// same); 128-191 imports the rest as one older file, 192-255 as one older
// gzip file (".gz"), from a private directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "fuzz/fuzz_support.h"
#include "queue/diskqueue/encoding.h"
#include "queue/diskqueue/import.h"

using pivra::fuzz::Check;

namespace {

using namespace pivra;


// The lines and fields of a batch, in order, as one comparable text.
std::string Flatten(const domain::EventBatch& b) {
  std::string out;
  for (int64_t i = 0; i < b.Count(); ++i) {
    const domain::Event e = b.Event(i);
    out += std::to_string(e.line.size()) + ":" + std::string(e.line);
    domain::All(e.fields, [&](std::string_view k, std::string_view v) {
      out += "|v" + std::to_string(k.size()) + ":" + std::string(k) + std::to_string(v.size()) + ":" + std::string(v);
      return true;
    });
    domain::Internal(e.fields, [&](std::string_view k, std::string_view v) {
      out += "|i" + std::to_string(k.size()) + ":" + std::string(k) + std::to_string(v.size()) + ":" + std::string(v);
      return true;
    });
    out += "\n";
  }
  return out;
}

void DecodeRecords(std::span<const uint8_t> data) {
  while (!data.empty()) {
    diskqueue::DecodeResult r = diskqueue::DecodeBatch(data);
    if (r.err) return;
    Check(r.batch != nullptr && r.rest.size() < data.size());
    std::vector<uint8_t> again;
    diskqueue::EncodeBatch(again, *r.batch);
    Check(static_cast<int64_t>(again.size()) == diskqueue::CalculateEncodedSize(*r.batch));
    if (r.batch->Count() > 0) {
      diskqueue::DecodeResult back = diskqueue::DecodeBatch(again);
      Check(!back.err && back.rest.empty() && Flatten(*back.batch) == Flatten(*r.batch));
    }
    data = r.rest;
  }
}

void ImportOldFile(std::span<const uint8_t> data, bool gz) {
  const std::string path = fuzz::TempDir() + (gz ? "/1_1.gz" : "/1_1");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0);
  Check(data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  close(fd);
  (void)diskqueue::ExportData(fuzz::TempDir(), {}, [](domain::EventBatchPtr batch) {
    Check(batch != nullptr);
    (void)Flatten(*batch);
    return Error();
  });
  unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] < 128) {
    DecodeRecords(rest);
  } else {
    ImportOldFile(rest, data[0] >= 192);
  }
  return 0;
}
