// The one I/O context of all syslog listeners of the process, with a small
// fixed set of threads, started on first use and stopped at exit.
//
// Thread-safety: any thread.
#pragma once

#include <boost/asio/io_context.hpp>

namespace pivra::syslog {

boost::asio::io_context& IOContext();

}  // namespace pivra::syslog
