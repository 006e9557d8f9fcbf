// A full disk for the length of a scope: writes past `bytes` in any file of this process fail
// (EFBIG) instead of raising SIGXFSZ, as a write to a full disk fails part-way.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace quorvex::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    ::signal(SIGXFSZ, m_handler);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_saved{};
  sighandler_t m_handler = SIG_DFL;
};

}  // namespace quorvex::testing
