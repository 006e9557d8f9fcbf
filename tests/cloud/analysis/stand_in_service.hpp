// A stand-in chat completions service on 127.0.0.1 for the tests: one connection at a time,
// each request recorded and answered by the test's handler (which may also hang).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::cloud::analysis::testing {

// Plays an HTTP server for one test: the constructor opens a loopback port and starts a thread,
// which accepts a connection, reads one request, records it, calls the handler and sends its
// response. The test reads base_url() and requests() from its own thread meanwhile, so the request
// list and the stop flag share a mutex. Destruction sets the flag, wakes a handler waiting in
// hang() and joins the thread.
class StandInService {
 public:
  struct Request {
    std::string method, path, headers, body;
  };
  struct Response {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Response(const Request&, StandInService&)>;

  explicit StandInService(Handler handler) : m_handler(std::move(handler)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
    // getsockname then reads back which one it was.
    addr.sin_port = 0;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen, 8);
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    // Started last, because serve() uses m_listen and base_url() needs m_port.
    m_thread = std::thread([this] { serve(); });
  }

  ~StandInService() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    // The join comes before the close, so the thread never polls a descriptor that is already
    // closed.
    m_thread.join();
    ::close(m_listen);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }

  // Returns a copy, which the caller can walk through while the thread adds more.
  std::vector<Request> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  // For a handler that plays a service that does not answer: waits until the stand-in stops.
  void hang(std::chrono::milliseconds at_most) {
    std::unique_lock lock(m_mutex);
    // The wait releases the mutex, so requests() and the destructor can still take it. If the stop
    // flag is already set, it returns at once.
    m_wake.wait_for(lock, at_most, [this] { return m_stopping; });
  }

 private:
  bool stopping() {
    std::lock_guard lock(m_mutex);
    return m_stopping;
  }

  void serve() {
    while (!stopping()) {
      pollfd p{m_listen, POLLIN, 0};
      // The 50 ms limit is what lets the loop notice a stop when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string data;
    char buf[65536];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      // Searches all the data so far, since the blank line may be split between two reads.
      header_end = data.find("\r\n\r\n");
    }
    Request req;
    std::string head = data.substr(0, header_end);
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    req.method = head.substr(0, first_space);
    req.path = head.substr(first_space + 1, second_space - first_space - 1);
    req.headers = head.substr(head.find("\r\n") + 2);
    std::size_t length = 0;
    // Accepts two spellings of the header. Without either, length stays 0 and the body is just
    // what arrived along with the headers.
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      auto at = head.find(key);
      if (at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    }
    // Skips the four characters of the blank line; part of the body may already have been read
    // with the headers.
    req.body = data.substr(header_end + 4);
    while (req.body.size() < length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded before the handler runs, so a request that is left hanging is still counted. The
      // lock is released first because the handler may call hang() or requests(), which take the
      // same mutex.
      std::lock_guard lock(m_mutex);
      m_requests.push_back(req);
    }
    Response res = m_handler(req, *this);
    std::string out = "HTTP/1.1 " + std::to_string(res.status) +
                      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(res.body.size()) +
                      "\r\nConnection: close\r\n\r\n" + res.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // A client that timed out may have closed the connection; MSG_NOSIGNAL turns that into an
      // error return instead of a SIGPIPE that would end the test process. send may also take only
      // part of the data, hence the loop.
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler m_handler;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
  // Guards m_stopping and m_requests; mutable so that the const requests() can lock it.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;
  std::vector<Request> m_requests;
};

}  // namespace quorvex::cloud::analysis::testing
