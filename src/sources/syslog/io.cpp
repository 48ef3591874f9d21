/*
 * Runs a process-wide Asio context on one to four threads, built by the first IOContext call and
 * torn down with static storage.
 */
#include "sources/syslog/io.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace pivra::syslog {

namespace {

class ioService {
 public:
  ioService() : work_(boost::asio::make_work_guard(ioc_)) {
    // hardware_concurrency may report 0, which the clamp turns into one thread; 6 gives 3 and 16
    // gives 4.
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < n; i++) {
      threads_.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "syslog io");
        ioc_.run();
      });
    }
  }
  ~ioService() {
    work_.reset();
    // Makes run() return even with handlers still queued, so the joins below do not wait for them.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& get() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace

boost::asio::io_context& IOContext() {
  static ioService service;
  return service.get();
}

}  // namespace pivra::syslog
