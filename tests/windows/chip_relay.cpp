// qt70_chip_relay: lets programs under wine, which has no Unix sockets,
// reach served emulated chips. For every port NAME it listens on a TCP port
// of 127.0.0.1 (chosen by the system) and prints "NAME TCP-PORT" on one line;
// each connection made there is joined to a new connection to the chip's
// Unix socket DIR/NAME, and bytes are copied both ways until either side
// closes. It knows nothing of the chip's protocol: the chip's hello, busy
// answer and frames pass through as they are, and a port whose chip is not
// served has its connection closed at once.
//
//   qt70_chip_relay DIR NAME...      runs until SIGINT or SIGTERM
//
// Test-only: the test-only driver (driver/qt70drv.cpp) connects here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int ConnectChip(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes, then closes both.
void Pump(int tcp, std::string path) {
  int chip = ConnectChip(path);
  if (chip >= 0) {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{tcp, POLLIN, 0}, {chip, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        const int to = i == 0 ? chip : tcp;
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) {
            closed = true;
            break;
          }
          done += w;
        }
      }
      if (closed) break;
    }
    close(chip);
  }
  close(tcp);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: qt70_chip_relay DIR NAME...\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const std::string dir = argv[1];
  std::vector<pollfd> listeners;
  std::vector<std::string> paths;
  for (int i = 2; i < argc; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("qt70_chip_relay: cannot listen");
      return 4;
    }
    std::printf("%s %u\n", argv[i], ntohs(address.sin_port));
    listeners.push_back({fd, POLLIN, 0});
    paths.push_back(dir + "/" + argv[i]);
  }
  std::fflush(stdout);
  while (!g_stop) {
    if (poll(listeners.data(), listeners.size(), -1) < 0) continue;  // EINTR: look at g_stop
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!(listeners[i].revents & POLLIN)) continue;
      int tcp = accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (tcp < 0) continue;
      int one = 1;
      setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // one frame, one packet
      std::thread(Pump, tcp, paths[i]).detach();
    }
  }
  return 0;
}
