// A receiver for the shipped debug log: the fake ingest server with a route
// of its own that takes any path, records every request with its gunzipped
// body and arrival time, and answers from a script (then 200).
//
// Thread-safety: every method may be called from any thread; the route runs
// on the server's thread.
#pragma once

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_ingest.h"
#include "support/fake_ingest_body.h"

namespace pivra::testing {

struct DebugLogRequest {
  std::string method, target;
  std::vector<Header> headers;
  std::string raw;  // as on the wire
  // The gunzipped body; inflateError says why there is none.
  std::string body;
  std::string inflateError;
  int status = 0;  // 0: left unanswered
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> HeaderValue(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

class DebugLogReceiver {
 public:
  DebugLogReceiver() {
    FakeIngestOptions o;
    o.route = [this](ReceivedRequest& r) { return Route(r); };
    auto s = FakeIngest::Start(std::move(o));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return;
    }
    server_ = std::move(*s);
  }
  ~DebugLogReceiver() {
    if (server_) server_->Stop();
  }

  std::string URL() const { return server_ ? server_->URL() : std::string("http://127.0.0.1:1"); }

  // The next requests get these answers, in order; then 200.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lk(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  // Every later request gets no answer at all.
  void Hang() {
    std::lock_guard lk(mu_);
    hang_ = true;
  }

  std::vector<DebugLogRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The bodies of the requests answered 200, joined in arrival order.
  std::string Delivered() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& r : requests_) {
      if (r.status == 200) out += r.body;
    }
    return out;
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
  }
  // True once the delivered lines hold `text`.
  bool WaitForDelivered(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Delivered().find(text) == std::string::npos) {
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, end) == std::cv_status::timeout) return Delivered().find(text) != std::string::npos;
    }
    return true;
  }

 private:
  Answer Route(ReceivedRequest& r) {
    DebugLogRequest d;
    d.method = r.method;
    d.target = r.target;
    d.headers = r.headers;
    d.raw = r.raw_body;
    d.at = std::chrono::steady_clock::now();
    auto body = fake_ingest_internal::Inflate(r.raw_body, fake_ingest_internal::Wrapper::kGzip);
    if (body) {
      d.body = std::move(*body);
    } else {
      d.inflateError = body.error();
    }
    Answer a;
    {
      std::lock_guard lk(mu_);
      if (hang_) {
        a.silent = true;
      } else if (!script_.empty()) {
        a = std::move(script_.front());
        script_.pop_front();
      }
      if (a.body.empty()) a.body = "ok";
      d.status = a.silent ? 0 : a.status;
      requests_.push_back(std::move(d));
    }
    cv_.notify_all();
    return a;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  bool hang_ = false;
  std::vector<DebugLogRequest> requests_;
  std::unique_ptr<FakeIngest> server_;
};

}  // namespace pivra::testing
