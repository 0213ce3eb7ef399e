/* The least a TCP relay can do: accept connections on 127.0.0.1:LISTEN, open one to
 * 127.0.0.1:UPSTREAM for each and move bytes both ways, a thread per connection. By default
 * it copies with 1 MiB reads and writes; with a third argument "splice" it moves the bytes
 * through a 1 MiB pipe with splice(2) and never copies them into user space. bench/ftp runs a
 * download through the copying relay and bench/run a load through the splicing one, each
 * beside the direct figure, to show what one extra hop costs on this machine, which bounds
 * what any proxy can reach. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BLOCK = 1 << 20, IDLE_MS = 120000 };

static unsigned short upstream_port;
static int use_splice;

struct relay {
  int client, upstream;
  int pipe_fds[2];
  char *buf;
};

/* Moves what one side has to the other; 0 when either side is done. */
static int move(struct relay *r, int from, int to) {
  if (use_splice) {
    ssize_t n = splice(from, NULL, r->pipe_fds[1], NULL, BLOCK, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0) return 0;
    while (n > 0) {
      ssize_t w = splice(r->pipe_fds[0], NULL, to, NULL, (size_t)n, SPLICE_F_MOVE);
      if (w <= 0) return 0;
      n -= w;
    }
    return 1;
  }
  ssize_t n = read(from, r->buf, BLOCK);
  if (n <= 0) return 0;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, r->buf + off, (size_t)(n - off));
    if (w <= 0) return 0;
    off += w;
  }
  return 1;
}

static void *serve(void *arg) {
  struct relay *r = arg;
  struct pollfd p[2] = {{.fd = r->client, .events = POLLIN}, {.fd = r->upstream, .events = POLLIN}};
  while (poll(p, 2, IDLE_MS) > 0) {
    if (p[0].revents && !move(r, r->client, r->upstream)) break;
    if (p[1].revents && !move(r, r->upstream, r->client)) break;
  }
  close(r->client);
  close(r->upstream);
  if (use_splice) {
    close(r->pipe_fds[0]);
    close(r->pipe_fds[1]);
  }
  free(r->buf);
  free(r);
  return NULL;
}

static int connect_upstream(void) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK),
                          .sin_port = htons(upstream_port)};
  int u = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (u < 0) return -1;
  if (connect(u, (struct sockaddr *)&a, sizeof a) != 0) {
    close(u);
    return -1;
  }
  return u;
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) return 2;
  use_splice = argc == 4 && strcmp(argv[3], "splice") == 0;
  upstream_port = (unsigned short)atoi(argv[2]);
  signal(SIGPIPE, SIG_IGN); /* a peer that leaves ends its connection, not the relay */
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK),
                          .sin_port = htons((unsigned short)atoi(argv[1]))};
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 128) != 0) return 1;
  for (;;) {
    int c = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct relay *r = calloc(1, sizeof *r);
    int u = r ? connect_upstream() : -1;
    int ok = u >= 0;
    if (ok && use_splice) {
      ok = pipe2(r->pipe_fds, O_CLOEXEC) == 0;
      if (ok) fcntl(r->pipe_fds[1], F_SETPIPE_SZ, BLOCK);
    } else if (ok) {
      ok = (r->buf = malloc(BLOCK)) != NULL;
    }
    pthread_t t;
    if (ok) {
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(u, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      r->client = c;
      r->upstream = u;
      ok = pthread_create(&t, NULL, serve, r) == 0;
      if (ok) pthread_detach(t);
    }
    if (!ok) {
      close(c);
      if (u >= 0) close(u);
      if (r && use_splice && r->pipe_fds[1] > 0) {
        close(r->pipe_fds[0]);
        close(r->pipe_fds[1]);
      }
      if (r) free(r->buf);
      free(r);
    }
  }
}
