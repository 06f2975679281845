// A UDP flood for bench/forward_bench.sh: sends small datagrams to one address and port as fast
// as one thread can (sendmmsg, 64 at a time) for a number of seconds, then prints how many it sent.
//   thornwall_udp_flood ADDRESS PORT SECONDS [PAYLOAD_BYTES (18)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: thornwall_udp_flood ADDRESS PORT SECONDS [PAYLOAD_BYTES]\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  const double seconds = std::atof(argv[3]);
  const std::size_t size = argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 18;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::perror("socket");
    return 1;
  }
  std::vector<char> payload(size, 'x');
  constexpr std::size_t batch = 64;
  std::array<iovec, batch> pieces{};
  std::array<mmsghdr, batch> messages{};
  for (std::size_t i = 0; i < batch; ++i) {
    pieces[i] = {payload.data(), payload.size()};
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long long sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    const int n = sendmmsg(fd, messages.data(), batch, 0);
    if (n > 0) sent += static_cast<unsigned long long>(n);  // a full queue refuses some: sent counts what went
  }
  std::printf("%llu\n", sent);
  close(fd);
  return 0;
}
