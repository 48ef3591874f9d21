// Encoding of one ingest request body: a 16 MiB group of 200-byte lines from
// four sources, each batch one source's reads, each read's run of events
// sharing one field chain (read node -> source node -> host node), as the
// sink receives it from the queue.
//
// Figures, all over the uncompressed body bytes, best of the rounds:
//   encode                  the structured body into a reused buffer
//   encode+compress         as the sink does it: the body streamed into the
//                           sink's gzip compression as it is encoded
//   encode+compress (zlib)  the reference: the body streamed straight into
//                           plain zlib's gzip deflate at the same level
//   zlib alone              that deflate over the pre-encoded body in one call
// The sink's compression is zlib's: its figure should match the reference
// measured in the same run, and its body be the same bytes. zlib alone shows
// that encoding adds little to what compression costs anyway.
//
// Then two HEC bodies of the same size: a mix of realistic lines (access
// logs, key=value lines, error lines with quotes, embedded JSON, kernel-like
// text; about 210 bytes and 6 double quotes a line) and one of mostly
// non-ASCII text, each event with a file source's fields. Figures over the
// body bytes:
//   encode       the body into a reused buffer
//   plain send   as a worker sends an uncompressed body: its size first,
//                then the body made as it is read, 64 KiB at a time
//   memcpy       the reference: the body copied into a reused buffer
//
//   ingest_encode_bench [level] [rounds]   (defaults: -1, zlib's default; 5)
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "domain/event.h"
#include "domain/fields.h"
#include "sinks/httpsink/body.h"
#include "sinks/httpsink/compression.h"
#include "sinks/httpsink/hec_protocol.h"
#include "sinks/httpsink/pivra_protocol.h"

namespace {

using namespace pivra;
using Clock = std::chrono::steady_clock;

constexpr size_t kLineBytes = 200;
constexpr int64_t kGroupBytes = 16 << 20;
constexpr int64_t kBatchBytes = 1 << 20;  // one source's hand-over
constexpr int64_t kReadBytes = 64 << 10;  // one read: one chain node
constexpr int kSources = 4;

std::string MakeLine(int i) {
  std::string line = fmt::format(
      "2026-12-14T16:39:14.{:06d}Z web-{:02d} nginx[{}]: 10.{}.{}.{} \"GET /api/v1/items/{} HTTP/1.1\" {} {} ",
      i * 37 % 1000000, i % 17, 1000 + i % 97, i % 256, i * 7 % 256, i * 13 % 256, i * 7919 % 100000,
      i % 23 == 0 ? 404 : 200, 500 + i * 31 % 9000);
  while (line.size() < kLineBytes) line += fmt::format("k{}=v{} ", line.size() % 7, i % 1000);
  line.resize(kLineBytes);
  return line;
}

std::vector<domain::EventBatchPtr> MakeGroup() {
  const domain::FieldsPtr host = domain::NewFieldsBuilder()
                                     .Add("host.name", "web-03.eu-west.example.com")
                                     .Add("host.ip", "10.1.2.3")
                                     .Add("agent.id", "6f1c2d9a-3b7e-4c55-9a0e-1d2b3c4d5e6f")
                                     .Result();
  std::vector<domain::FieldsPtr> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(domain::Extend(host)
                          .Add("source.name", fmt::format("nginx-{}", s))
                          .Add("log.file.path", fmt::format("/var/log/nginx/access-{}.log", s))
                          .AddInternal("parser", "nginx")
                          .Result());
  }
  std::vector<domain::EventBatchPtr> group;
  int64_t total = 0;
  int line = 0;
  auto t = domain::Now();
  while (total < kGroupBytes) {
    const domain::FieldsPtr& source = sources[group.size() % kSources];
    domain::MultiEventBatchBuilder b;
    int64_t batchBytes = 0;
    while (batchBytes < kBatchBytes && total + batchBytes < kGroupBytes) {
      t += std::chrono::milliseconds(250);
      const domain::FieldsPtr read =
          domain::Extend(source).AddTimestamp(t).Add("log.offset", std::to_string(line)).Result();
      for (int64_t r = 0; r < kReadBytes && batchBytes < kBatchBytes && total + batchBytes < kGroupBytes;) {
        b.AppendLine(MakeLine(line++), read);
        const int64_t size = static_cast<int64_t>(kLineBytes) + domain::Size(read);
        r += size;
        batchBytes += size;
      }
    }
    total += batchBytes;
    group.push_back(b.Result());
  }
  return group;
}

// One line of the realistic mix: five kinds in turn, about 210 bytes and 6
// double quotes on average.
std::string MixLine(int i) {
  std::string line;
  switch (i % 5) {
    case 0:  // access log: request, referrer and user agent quoted
      line = fmt::format(
          "10.{}.{}.{} - - [14/Dec/2026:16:39:{:02d} +0000] \"GET /api/v1/items/{}?page={} HTTP/1.1\" {} {} "
          "\"https://shop.example.com/cart/{}\" "
          "\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)\"",
          i % 256, i * 7 % 256, i * 13 % 256, i % 60, i * 7919 % 100000, i % 9, i % 23 == 0 ? 404 : 200,
          500 + i * 31 % 9000, i % 1000);
      break;
    case 1:  // key=value, one quoted value
      line = fmt::format(
          "time=2026-12-14T16:39:14.{:03d}Z level=info msg=\"request completed\" method=GET path=/api/v1/orders/{} "
          "status=200 duration_ms={}.{} user_id={} trace_id=4bf92f3577b34da6a3ce929d0e{:06x} region=eu-west-1 "
          "host=web-03",
          i % 1000, i * 31 % 100000, i % 97, i % 10, 4711 + i % 5000, i & 0xFFFFFF);
      break;
    case 2:  // an error naming a quoted host
      line = fmt::format(
          "2026-12-14 16:39:14,{:03d} ERROR [worker-{}] com.example.orders.OrderService - Failed to process order "
          "A-{}: could not connect to \"db-primary.internal:5432\" (attempt {} of 5): connection refused, "
          "retrying in 30s",
          i % 1000, i % 16, 10000 + i % 90000, 1 + i % 5);
      break;
    case 3:  // embedded JSON
      line = fmt::format(
          "2026-12-14T16:39:14Z app[{}]: {{\"level\":\"warn\",\"ts\":1765730354.{:03d},\"caller\":"
          "\"queue/consumer.go:{}\",\"msg\":\"slow consumer, falling behind the producers\",\"lag\":{},"
          "\"partition\":{},\"offset\":{}}}",
          1000 + i % 97, i % 1000, 80 + i % 20, i * 17 % 5000, i % 12, 12345678 + i);
      break;
    default:  // kernel-like
      line = fmt::format(
          "[{:5d}.{:06d}] EXT4-fs (nvme0n1p{}): mounted filesystem {:08x}-7c1e-4a61-9d2b-3f5e8a0c1d{:02x} "
          "with ordered data mode. Opts: (null). Quota mode: none. cpu{}: temperature above threshold, clock "
          "throttled (total events: {})",
          i % 100000, i * 37 % 1000000, i % 4, i * 2654435761u, i % 256, i % 8, i);
  }
  return line;
}

// A line of mostly non-ASCII text: Cyrillic, Greek and Japanese (two- and
// three-byte UTF-8) after an ASCII time stamp, about 210 bytes.
std::string NonASCIILine(int i) {
  return fmt::format(
      "2026-12-14T16:39:{:02d}Z сервер-{:02d}: ошибка подключения к базе «заказы», повтор через {} с; "
      "注文{}の処理に失敗しました; Σφάλμα σύνδεσης",
      i % 60, i % 17, 1 + i % 9, i % 1000);
}

// A HEC group of events about 16 MiB in all, with the fields a file source
// gives its events (one chain node per 64 KiB read).
std::vector<domain::EventBatchPtr> MakeHecGroup(std::string (*makeLine)(int)) {
  const domain::FieldsPtr host = domain::NewFieldsBuilder()
                                     .Add("@collect.host", "web-03.eu-west.example.com")
                                     .Add("@collect.timezone", "UTC")
                                     .Add("@collect.source_name", "app-logs")
                                     .Add("@collect.source_type", "file")
                                     .AddInternal("parser", "app")
                                     .Result();
  std::vector<domain::EventBatchPtr> group;
  int64_t total = 0;
  int line = 0;
  auto t = domain::Now();
  while (total < kGroupBytes) {
    domain::MultiEventBatchBuilder b;
    int64_t batchBytes = 0;
    while (batchBytes < kBatchBytes && total + batchBytes < kGroupBytes) {
      t += std::chrono::milliseconds(250);
      const domain::FieldsPtr read = domain::Extend(host)
                                         .AddTimestamp(t)
                                         .Add("@collect.file", fmt::format("/var/log/app/app-{}.log", line % 4))
                                         .Result();
      for (int64_t r = 0; r < kReadBytes && batchBytes < kBatchBytes && total + batchBytes < kGroupBytes;) {
        std::string l = makeLine(line++);
        const int64_t size = static_cast<int64_t>(l.size()) + domain::Size(read);
        b.AppendLine(l, read);
        r += size;
        batchBytes += size;
      }
    }
    total += batchBytes;
    group.push_back(b.Result());
  }
  return group;
}

// A gzip stream (RFC 1952) written into a reused buffer, reset per body.
class GzipWriter final : public httpsink::Writer {
 public:
  explicit GzipWriter(int level) {
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      std::fprintf(stderr, "deflateInit2 failed for level %d\n", level);
      std::exit(1);
    }
  }
  ~GzipWriter() override { deflateEnd(&zs_); }

  void Reset(std::string& out) {
    deflateReset(&zs_);
    out_ = &out;
    used_ = 0;
    out_->resize(out_->capacity());
  }
  Error Write(std::string_view bytes) override {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(bytes.size());
    return run(Z_NO_FLUSH);
  }
  // Ends the stream; the buffer then holds exactly the compressed body.
  Error Close() {
    zs_.avail_in = 0;
    Error err = run(Z_FINISH);
    out_->resize(used_);
    return err;
  }

 private:
  Error run(int flush) {
    while (true) {
      if (used_ == out_->size()) out_->resize(std::max<size_t>(out_->size() * 2, 1 << 16));
      zs_.next_out = reinterpret_cast<Bytef*>(out_->data() + used_);
      zs_.avail_out = static_cast<uInt>(out_->size() - used_);
      const int rc = deflate(&zs_, flush);
      used_ = out_->size() - zs_.avail_out;
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Errorf("deflate: {}", rc);
      if (flush == Z_NO_FLUSH && zs_.avail_in == 0) return {};
    }
  }

  z_stream zs_{};
  std::string* out_ = nullptr;
  size_t used_ = 0;
};

std::string Gunzip(const std::string& in, size_t maxSize) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(maxSize, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  inflateEnd(&zs);
  return out;
}

template <class Fn>
double Seconds(Fn&& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.Message().c_str());
    std::exit(1);
  }
}

// Seconds to encode the group's body into `body`, which is reused as a sink
// worker reuses its buffer.
double EncodeSeconds(const httpsink::SinkProtocol& protocol, const std::vector<domain::EventBatchPtr>& group,
                     std::string& body) {
  return Seconds([&] {
    body.clear();
    httpsink::StringWriter w(body);
    Check(protocol.PrepareBody(group, w), "encode");
  });
}

// The HEC figures of one kind of line.
void HecBody(const char* name, std::string (*makeLine)(int), int rounds) {
  const auto protocol =
      httpsink::NewHecProtocol("https://hec.example.com:8088", "token", "app", "main", "web-03.eu-west.example.com")
          .value();
  const auto group = MakeHecGroup(makeLine);
  size_t events = 0, lineBytes = 0, quotes = 0;
  for (const auto& b : group) {
    for (int64_t i = 0; i < b->Count(); i++) {
      const std::string_view line = b->Event(i).line;
      lineBytes += line.size();
      quotes += static_cast<size_t>(std::count(line.begin(), line.end(), '"'));
    }
    events += static_cast<size_t>(b->Count());
  }

  std::string body, copy, chunk(64 << 10, '\0');
  body.reserve(64 << 20);
  uint64_t size = 0, sent = 0;
  double encode = 1e9, send = 1e9, mem = 1e9;
  for (int r = 0; r < rounds; ++r) {
    encode = std::min(encode, EncodeSeconds(*protocol, group, body));
    send = std::min(send, Seconds([&] {
                      size = protocol->BodySize(group);  // as a worker finds it before sending
                      httpsink::streamedBody src(*protocol, group, size);
                      sent = 0;
                      while (true) {
                        auto n = src.Read(chunk.data(), chunk.size());
                        Check(n ? Error() : n.error(), "send");
                        if (*n == 0) break;
                        sent += *n;
                      }
                    }));
    copy.resize(body.size());
    mem = std::min(mem, Seconds([&] { std::memcpy(copy.data(), body.data(), body.size()); }));
  }
  if (size != body.size() || sent != body.size() || copy != body) {
    std::fprintf(stderr, "%s: sizes differ: body %zu, counted %lu, sent %lu\n", name, body.size(),
                 static_cast<unsigned long>(size), static_cast<unsigned long>(sent));
    std::exit(1);
  }
  const double u = static_cast<double>(body.size());
  const double n = static_cast<double>(events);
  std::printf("HEC body, %s: %zu events, lines of %.0f bytes with %.1f quotes on average, %.0f bytes an event, "
              "%.1f MiB of JSON, best of %d\n",
              name, events, static_cast<double>(lineBytes) / n, static_cast<double>(quotes) / n, u / n, u / (1 << 20),
              rounds);
  std::printf("  encode                  %8.2f GB/s  (%.2f of memcpy)\n", u / encode / 1e9, mem / encode);
  std::printf("  plain send              %8.2f GB/s  (%.2f of memcpy; size, then the body as it is read)\n",
              u / send / 1e9, mem / send);
  std::printf("  memcpy                  %8.2f GB/s  reference\n", u / mem / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
  const int level = argc > 1 ? std::atoi(argv[1]) : Z_DEFAULT_COMPRESSION;
  const int rounds = std::max(argc > 2 ? std::atoi(argv[2]) : 5, 1);

  const auto group = MakeGroup();
  size_t events = 0;
  for (const auto& b : group) events += static_cast<size_t>(b->Count());
  const auto protocol = httpsink::NewPivraProtocol("https://ingest.example.com", "token").value();

  // The buffers are allocated once and reused, as a sink worker does.
  std::string body, gz, gzAlone, sinkBody;
  body.reserve(24 << 20);
  gz.reserve(8 << 20);
  gzAlone.reserve(8 << 20);
  sinkBody.reserve(8 << 20);
  GzipWriter compressor(level);
  auto sinkCompression = httpsink::newCompression("gzip", level);
  Check(sinkCompression ? Error() : sinkCompression.error(), "compression");

  double encode = 1e9, encodeCompress = 1e9, encodeZlib = 1e9, zlibAlone = 1e9;
  for (int r = 0; r < rounds; ++r) {
    encode = std::min(encode, EncodeSeconds(*protocol, group, body));
    encodeCompress = std::min(encodeCompress, Seconds([&] {
                                auto w = (*sinkCompression)->NewWriter(sinkBody);
                                Check(w ? Error() : w.error(), "writer");
                                Check(protocol->PrepareBody(group, **w), "encode+compress");
                                Check((*sinkCompression)->Close(), "close");
                              }));
    encodeZlib = std::min(encodeZlib, Seconds([&] {
                            compressor.Reset(gz);
                            Check(protocol->PrepareBody(group, compressor), "encode+compress (zlib)");
                            Check(compressor.Close(), "close");
                          }));
    zlibAlone = std::min(zlibAlone, Seconds([&] {
                           compressor.Reset(gzAlone);
                           Check(compressor.Write(body), "compress");
                           Check(compressor.Close(), "close");
                         }));
  }
  if (Gunzip(gz, body.size() + 1) != body || Gunzip(sinkBody, body.size() + 1) != body) {
    std::fprintf(stderr, "a compressed body does not match the encoded one\n");
    return 1;
  }

  const double u = static_cast<double>(body.size());
  const double sinkSize = static_cast<double>(sinkBody.size());
  const double zlibSize = static_cast<double>(gz.size());
  std::printf("ingest body: %zu events in %zu batches, %.1f MiB of events, %.1f MiB of JSON, gzip level %d, "
              "best of %d\n",
              events, group.size(), static_cast<double>(domain::BatchSize(group)) / (1 << 20), u / (1 << 20), level,
              rounds);
  std::printf("  encode                  %8.2f GB/s\n", u / encode / 1e9);
  std::printf("  encode+compress         %8.1f MB/s  %10zu bytes (ratio %.2f)\n", u / encodeCompress / 1e6,
              sinkBody.size(), u / sinkSize);
  std::printf("  encode+compress (zlib)  %8.1f MB/s  %10zu bytes (ratio %.2f)  reference\n", u / encodeZlib / 1e6,
              gz.size(), u / zlibSize);
  std::printf("  zlib alone              %8.1f MB/s  (pre-encoded body, one call)\n", u / zlibAlone / 1e6);
  std::printf("  speed                   %8.2fx the zlib reference (expected: about 1)\n", encodeZlib / encodeCompress);
  std::printf("  size                    %+8.2f %% against zlib's (expected: 0)\n", (sinkSize / zlibSize - 1) * 100);

  HecBody("line mix", MixLine, rounds);
  HecBody("non-ASCII text", NonASCIILine, rounds);
  return 0;
}
