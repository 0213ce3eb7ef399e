/* The least a TCP relay can do: accept a connection on 127.0.0.1:LISTEN, open one to
 * 127.0.0.1:UPSTREAM and copy bytes both ways with 1 MiB reads and writes. bench/ftp runs a
 * download through it beside the direct one to show what one extra hop costs on this machine,
 * which bounds what any proxy can reach. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

static int copy(int from, int to, char *buf, size_t size) {
  ssize_t n = read(from, buf, size);
  if (n <= 0) return 0;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buf + off, (size_t)(n - off));
    if (w <= 0) return 0;
    off += w;
  }
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 8) != 0) return 1;
  static char buf[1 << 20];
  for (;;) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) continue;
    int u = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons((unsigned short)atoi(argv[2]));
    if (connect(u, (struct sockaddr *)&a, sizeof a) == 0) {
      struct pollfd p[2] = {{.fd = c, .events = POLLIN}, {.fd = u, .events = POLLIN}};
      while (poll(p, 2, 120000) > 0) {
        if (p[0].revents && !copy(c, u, buf, sizeof buf)) break;
        if (p[1].revents && !copy(u, c, buf, sizeof buf)) break;
      }
    }
    close(u);
    close(c);
  }
}
