/*
 * Starts the proxy in a fixed order. It parses the command line into global settings, loads the
 * section schema and the configuration document, and may detach as a daemon. It then switches to
 * the requested group and user, wires the request path, pools, logs, timers and service threads,
 * and accepts connections forever. quillmoss_main runs options_parse, then signal_block and
 * threads_init, then the file checks, then config_prepare before any fork, so that a broken file
 * fails the command. After that come fix_gid before fix_uid, then pid_check, then mainloop. Most
 * of the wiring in config() assigns functions and lambdas to global hook objects, which let the
 * lower layers reach the policy, cache, logging and HTTP code. The sections those hooks use must
 * exist before the first request.
 */
#include "proxy/main.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <vector>

#include "admin/editor.h"
#include "admin/interface.h"
#include "admin/ldappage.h"
#include "admin/status.h"
#include "admin/urlblpage.h"
#include "auth/ldap_profile.h"
#include "auth/password_cache.h"
#include "cache/cache.h"
#include "config/xml.h"
#include "core/compat.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/misc.h"
#include "core/threads.h"
#include "core/timers.h"
#include "gateway/fetch.h"
#include "gateway/ftp.h"
#include "gateway/ntlm_relay.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/general.h"
#include "http/proto_http.h"
#include "http/registry.h"
#include "http/serverpool.h"
#include "http/templates.h"
#include "logs/accesslog.h"
#include "logs/perflog.h"
#include "logs/stats.h"
#include "net/dns.h"
#include "net/ssl.h"
#include "parents/forward.h"
#include "parents/protocol.h"
#include "policy/access.h"
#include "policy/cookies.h"
#include "policy/dnsbl.h"
#include "policy/headerfilter.h"
#include "policy/keyword.h"
#include "policy/limit.h"
#include "policy/mime.h"
#include "policy/orvex.h"
#include "policy/profiles.h"
#include "policy/redirect.h"
#include "policy/rewrite.h"
#include "policy/urlblacklist.h"
#include "policy/urlfilter.h"
#include "proxy/request.h"
#include "scan/clamav.h"
#include "scan/fprot.h"
#include "scan/icap.h"
#include "scan/kaspersky.h"
#include "scan/sophie.h"

namespace {

// Option values longer than their setting are cut, never overflow it.
std::string bounded(const char *value, std::size_t size) {
  std::string s(value ? value : "");
  if (size == 0) return {};
  // Keeps at most size-1 characters, the room a size-byte setting leaves for its terminator: with
  // size 4, "abcdef" becomes "abc". A null value gives an empty string, and so does size 0.
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

// -M as given (-1: not given, the default follows -t).
int per_address_option = -1;

// Returns the explicit -M value, 0 included (no limit). Otherwise it returns an eighth of
// MAXTHREADS, but at least 1: with MAXTHREADS 100 it is 12, with 5 it is 1. The result depends on
// MAXTHREADS at the moment of the call.
int per_address_effective() {
  return per_address_option >= 0 ? per_address_option : std::max(1, MAXTHREADS / 8);
}

// Splits "a:b:c" at ":" keeping empty pieces, so "16384:" sets only the first value.
std::vector<std::string> split_colon(const std::string &s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t c = s.find(':', start);
    // When no further ':' is found, the rest of the string becomes the last piece. So "a::b" gives
    // "a", "" and "b", and an empty string gives one empty piece.
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

}  // namespace

// Builds the whole usage text in memory, passing each formatted piece through a 512-byte buffer,
// so a longer piece would be cut there. The defaults shown for -M and -d come from the current
// globals, so a -t or -d placed before -h on the command line changes what is printed.
std::string help_text(const char *argv0) {
  std::string t;
  char line[512];
  auto add = [&](const char *fmt, auto... args) {
    std::snprintf(line, sizeof line, fmt, args...);
    t += line;
  };
  t += "quillmoss - multi-threaded filtering proxy\n";
  add("%s - VERSION - %s - BUILD - %d", EDITION_LABEL, VERSION_STRING, BUILD_NUMBER);
  add("\nUsage: %s [options]\n\n", argv0);
  t += " -c <file>            : location of config file (required)\n";
  t += " -s <file>            : location of section file (required)\n";
  t += " -l <file>            : file to log activity to (native log)\n";
  t += " -a <file>            : alternate format log file (access log)\n";
  t += " -e <file>            : alternate format log file (extended log)\n";
  t += " -H <hostname>        : proxy's hostname (overrides configuration file)\n";
  t += " -L <ip:port>         : specify address and port to listen on\n";
  t += " -m <dir>             : module directory\n";
  t += " -p <file>            : PID file\n";
  t += " -u <username>        : run as alternate user\n";
  t += " -g <groupname>       : run in alternate group\n";
  add(" -x <pam>             : set the file containing PAM directives (default: %s) \n",
      "quillmoss");
  add(" -P <size:age>        : set the maximum size and age of the password_cache (default: "
      "%d:%d)\n",
      8111, 600);
  t += " -F <address list>    : downstream proxies whose X-Forwarded-For names the client, besides "
       "loopback (addresses or ranges a-b, comma-separated)\n";
  add(" -t <max_threads>     : specify the maximum number of allowed concurrent threads (less "
      "than: %d)\n",
      MAXTHREADS_LIMIT);
  add(" -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets "
      "the stack size to %d) \n",
      1048576);
  add(" -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
      "connection (default: %d)\n",
      THREAD_TIMEOUT);
  add(" -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
      "presumed available (default: %d)\n",
      CLIENT_POOL_TIMEOUT);
  add(" -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: %d:%d)\n",
      SND_BUF, RCV_BUF);
  add(" -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive "
      "parameters (default: %d:%d:%d)\n",
      TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
  add(" -o <overload_factor> : overload factor (default: %d)\n", 1);
  t += " -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n";
  t += " -j <process_old_logs>: specify action to take when log file size exceeds "
       "log_size_limit (default: 0)\n";
  t += " Add any of the following to specify action to take when log file size exceeds "
       "log_size_limit:\n";
  t += " 0 = Delete old log files\n";
  t += " 1 = Compress old log files using gzip\n";
  t += " 2 = Do nothing, leave old log files, as they are\n";
  t += " -f                   : don't daemonize (log written to stdout)\n";
  t += " -h                   : show this help, message and exit \n";
  t += " -v                   : show quillmoss version, and exit \n";
  add(" -M <max_per_address> : specify the maximum number of concurrent connections from one "
      "client address, 0 for no limit (default: %d, an eighth of max_threads)\n",
      per_address_effective());
  add(" -d <level>           : set log level (default: %d)\n\n", loglevel);
  t += " Add any of the following to specify logging detail:\n";
  // Lists only the categories that have help text, each with its bit value right-aligned.
  for (const auto &c : LOG_CATEGORIES)
    if (c.help) add(" %9d = %s\n", c.bit, c.help);
  return t;
}

void show_help(char **argv) {
  // Falls back to the program's own name when argv or argv[0] is missing.
  std::string t = help_text(argv && argv[0] ? argv[0] : "quillmoss");
  std::fputs(t.c_str(), stderr);
}

OptionsResult options_parse(int argc, char **argv) {
  // With no arguments at all, the help is shown and the caller exits successfully rather than
  // trying to start without -c and -s.
  if (argc <= 1) {
    show_help(argv);
    return OptionsResult::ExitOk;
  }
  bool log_given = false;
  // Resetting the -M state and getopt's index lets the parser run more than once in one process,
  // each run starting from argv[1].
  per_address_option = -1;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "hvfc:s:l:a:e:p:r:m:x:u:g:H:K:d:J:j:t:z:T:C:o:b:k:P:F:E:I:M:S:L:")) !=
         -1) {
    switch (c) {
      case 'h':
        show_help(argv);
        return OptionsResult::ExitOk;
      case 'v':
        std::printf("%s - VERSION - %s - BUILD - %d\n", EDITION_LABEL, VERSION_STRING,
                    BUILD_NUMBER);
        return OptionsResult::ExitOk;
      case 'f': daemonize = 0; break;
      case 'c': configfile = bounded(optarg, SETTING_MAX); break;
      case 's': sectionfile = bounded(optarg, SETTING_MAX); break;
      case 'l':
        logfile = bounded(optarg, SETTING_MAX);
        log_given = true;
        break;
      case 'a': slogfile = bounded(optarg, SETTING_MAX); break;
      case 'e': elogfile = bounded(optarg, SETTING_MAX); break;
      case 'p': pidfile = bounded(optarg, SETTING_MAX); break;
      case 'r': plogfile = bounded(optarg, PLOG_SETTING_MAX); break;
      case 'm':
        // Takes one byte less than the other paths, leaving room for the slash added below:
        // "/opt/mods" becomes "/opt/mods/", and an empty value becomes "/".
        moduledir = bounded(optarg, SETTING_MAX - 1);
        if (moduledir.empty() || moduledir.back() != '/') moduledir += '/';
        break;
      case 'x': pamfile = bounded(optarg, SETTING_MAX); break;
      case 'u': username = bounded(optarg, SETTING_MAX); break;
      case 'g': group = bounded(optarg, SETTING_MAX); break;
      case 'H': proxyhost = bounded(optarg, SETTING_MAX); break;
      case 'K': krbSrvPrinc = bounded(optarg, SETTING_MAX); break;
      case 'd': loglevel = std::atoi(optarg); break;
      case 'J': LOG_SIZE_LIMIT = std::atoll(optarg); break;
      case 'j': PROCESS_OLD_LOGS = std::atoi(optarg); break;
      case 't': {
        int n = std::atoi(optarg);
        // No request thread could start with 0 slots; more than the table holds is refused.
        if (n > 0 && n <= MAXTHREADS_LIMIT) MAXTHREADS = n;
        break;
      }
      case 'z': {
        int n = std::atoi(optarg);
        // The value is a power-of-two exponent: 20 gives 1<<20 = 1048576 bytes, as the help says.
        // Zero or less starts from 1, and 31 or more starts from MAX_STACK, which keeps the shift
        // within an unsigned long; the clamp then holds the result within MIN_STACK..MAX_STACK.
        unsigned long size = n <= 0 ? 1UL : (n >= 31 ? MAX_STACK : (1UL << n));
        size = std::clamp(size, MIN_STACK, MAX_STACK);
        // The current stack size and the largest one both start from the same value.
        opt_stack = max_opt_stack = size;
        break;
      }
      case 'T': THREAD_TIMEOUT = std::atoi(optarg); break;
      case 'C': CLIENT_POOL_TIMEOUT = std::atoi(optarg); break;
      case 'o': overload_factor = std::atoi(optarg); break;
      case 'b': {
        auto parts = split_colon(optarg);
        // An empty or negative piece leaves that buffer size as it was.
        if (parts.size() >= 1 && !parts[0].empty() && std::atoi(parts[0].c_str()) >= 0)
          SND_BUF = std::atoi(parts[0].c_str());
        if (parts.size() >= 2 && !parts[1].empty() && std::atoi(parts[1].c_str()) >= 0)
          RCV_BUF = std::atoi(parts[1].c_str());
        // When either buffer exceeds 8192, BLOCKSIZE is raised to the larger of the two: "16384:"
        // sets SND_BUF to 16384 and BLOCKSIZE to 16384, and leaves RCV_BUF unchanged.
        if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = std::max(SND_BUF, RCV_BUF);
        break;
      }
      case 'k': {
        auto parts = split_colon(optarg);
        // Each of the three keepalive values is set only when its piece is present and non-empty,
        // so "::5" changes only the count.
        if (parts.size() >= 1 && !parts[0].empty()) TCP_KEEPIDLE_TIME = std::atoi(parts[0].c_str());
        if (parts.size() >= 2 && !parts[1].empty())
          TCP_KEEPINTVL_TIME = std::atoi(parts[1].c_str());
        if (parts.size() >= 3 && !parts[2].empty())
          TCP_KEEPCNT_COUNTS = std::atoi(parts[2].c_str());
        break;
      }
      case 'P': {
        // The size is read from the start of the argument and the age from just after the first
        // colon; an argument with no colon is a usage error.
        const char *colon = std::strchr(optarg, ':');
        if (!colon) {
          show_help(argv);
          return OptionsResult::ExitError;
        }
        int size = std::atoi(optarg), age = std::atoi(colon + 1);
        // 0:0 is the only way to switch lookups off, and any other value below 1 fails. So "0:60"
        // is refused, while "100:60" sets size 100 and age 60 and turns lookups on.
        if (size == 0 && age == 0) {
          authflag = 1;  // lookups off; outcomes are still recorded
        } else if (size < 1 || age < 1) {
          std::fprintf(stderr,
                       "invalid -P %s: the size must be at least 1 and the age at least 1 second "
                       "(0:0 turns the password cache lookups off)\n",
                       optarg);
          return OptionsResult::ExitError;
        } else {
          password_cachesize = size;
          password_cachexpire = age;
          authflag = 0;
        }
        break;
      }
      case 'F':
        try {
          // IpRangeList reports a malformed list by throwing ConfigError, which becomes an error
          // exit with a message here.
          access_trusted_proxies = IpRangeList(optarg);
        } catch (const ConfigError &) {
          std::fprintf(stderr, "invalid -F %s: expected IPv4 or IPv6 addresses, prefixes or ranges a-b, comma-separated\n",
                       optarg);
          return OptionsResult::ExitError;
        }
        break;
      case 'L': {
        // "a.b.c.d:port" or "[ipv6]:port"; anything else opens nothing.
        if (auto parsed = net_listen_address_parse(optarg)) {
          // The parsed address is cut to LISTENIP_MAX like the other string settings.
          listenip = bounded(parsed->first.c_str(), LISTENIP_MAX);
          listenport = parsed->second;
        } else {
          // A failed parse also clears any earlier -L, leaving no command-line listener.
          listenip.clear();
          listenport = 0;
        }
        break;
      }
      case 'M': {
        char *end = nullptr;
        errno = 0;
        // strtol with an end pointer rejects what atoi would accept: "12x", an empty string, a
        // negative value, an out-of-range value or one over INT_MAX all make the command fail.
        const long n = std::strtol(optarg, &end, 10);
        if (end == optarg || *end || errno || n < 0 || n > INT_MAX) {
          std::fprintf(stderr,
                       "invalid -M %s: expected a number of connections (0 for no limit)\n",
                       optarg);
          return OptionsResult::ExitError;
        }
        per_address_option = static_cast<int>(n);
        break;
      }
      // getopt accepts these letters and their values, and nothing is set from them here.
      case 'E': case 'I': case 'S': break;
      default: break;  // getopt has printed its own message
    }
  }
  // Computed once -t is known, whatever the order of the options.
  max_per_address = per_address_effective();
  // The feed is derived from the access log; without one there is nothing to feed.
  if (log_given && !slogfile.empty()) orvexfeed = slogfile + ".orvexfeed";
  return OptionsResult::Run;
}

// Returns the PID of a live process named in the file, 0 after writing this process's PID, or 1
// when the file cannot be written. The caller exits on anything but 0.
long pid_check(const std::string &path) {
  {
    std::ifstream in(path);
    long pid = 0;
    // A PID equal to this process does not count as another instance, so the file is rewritten.
    if (in && (in >> pid) && pid > 0 && pid != getpid()) {
      // Signal 0 only probes. Success, or EPERM for a process owned by another user, both mean
      // that a process with that PID exists.
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return pid;
    }
  }
  // Written whole under a temporary name, so a crash never leaves a half-written PID file.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%u\n", static_cast<unsigned>(getpid()));
  bool ok = ::write(fd, buf, static_cast<std::size_t>(n)) == n;
  ok = (::close(fd) == 0) && ok;
  // A failed write, close or rename removes the temporary file, and the PID file keeps its
  // previous content.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return 1;
  }
  // Records that this process wrote the PID file.
  pidfile_written = true;
  return 0;
}

// Set by fix_gid and read by fix_uid, which therefore has to run after it.
bool group_switched = false;  // -g changed the group

// Without -g the group stays as it is, and only its name (or its number, when the group database
// has no entry) is recorded in group. With -g, an unknown group or a failed setgid ends the
// process with status 1.
void fix_gid() {
  if (group.empty()) {
    struct group *gr = getgrgid(getgid());
    group = gr ? gr->gr_name : std::to_string(getgid());
    return;
  }
  struct group *gr = getgrnam(group.c_str());
  if (!gr) {
    std::fputs("getgrnam: unknown group\n", stderr);
    std::exit(1);
  }
  if (setgid(gr->gr_gid) != 0) {
    std::perror("setgid");
    std::exit(1);
  }
  group_switched = true;
}

void fix_uid() {
  // Without -u the user stays as it is, and username gets the current user's name, or the number
  // when there is no entry.
  if (username.empty()) {
    struct passwd *pw = getpwuid(getuid());
    username = pw ? pw->pw_name : std::to_string(getuid());
    return;
  }
  struct passwd *pw = getpwnam(username.c_str());
  if (!pw) {
    std::fputs("getpwnam: unknown user\n", stderr);
    std::exit(1);
  }
  // Started as root, the process would otherwise keep root's group and supplementary groups
  // after giving up the user: it gets the user's own, or the -g group with the user's list.
  if (geteuid() == 0) {
    // A group set by -g is kept. Otherwise the user's primary group from the password database
    // becomes both the base of the supplementary list and the process group.
    const gid_t gid = group_switched ? getgid() : pw->pw_gid;
    if (initgroups(pw->pw_name, gid) != 0 || (!group_switched && setgid(gid) != 0)) {
      std::perror("initgroups");
      std::exit(1);
    }
  }
  // setuid comes last because, once root is given up, the group calls above would be refused.
  if (setuid(pw->pw_uid) != 0) {
    std::perror("setuid");
    std::exit(1);
  }
}

// Builds the feed from the access log, writing one host per line, each preceded by a newline, from
// at most 10001 lines that carry a URL. The file is written under a temporary name, synced, then
// renamed, so any failure leaves the previous feed in place. Nothing happens when either name is
// empty or the access log cannot be opened.
void create_feedlog() {
  if (orvexfeed.empty() || slogfile.empty()) return;
  FILE *in = std::fopen(slogfile.c_str(), "r");
  if (!in) return;
  std::string tmp = orvexfeed + ".tmp";
  FILE *out = std::fopen(tmp.c_str(), "w");
  if (!out) {
    std::fclose(in);
    return;
  }
  char line[4096];
  int hosts = 0;
  while (hosts < 10001 && std::fgets(line, sizeof line, in)) {
    // A line without a newline did not fit the 4096-byte buffer, or is the last line of the file.
    bool whole = std::strchr(line, '\n') != nullptr;
    // Skip six blank-separated fields; the seventh is the URL.
    char *p = line;
    for (int f = 0; f < 6 && *p; ++f) {
      while (*p == ' ') ++p;
      while (*p && *p != ' ') ++p;
    }
    while (*p == ' ') ++p;
    char scheme[16], host[1024];
    if (std::sscanf(p, "%15[^:]://%1023[^:/ \n]", scheme, host) == 2) {
      std::fprintf(out, "\n%s", host);
      ++hosts;
    }
    // The rest of an over-long line is not a line of its own.
    if (!whole) {
      int ch;
      while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
      }
    }
  }
  std::fclose(in);
  bool ok = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  ok = std::fclose(out) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), orvexfeed.c_str()) != 0) std::remove(tmp.c_str());
}

// Hands out the counter's value and advances it, never returning 0 or 4294967295. A counter at 5
// returns 5 and becomes 6; a counter at 0 or 4294967295 returns 1 and becomes 2.
unsigned clientid_next(unsigned *counter) {
  unsigned id = *counter;
  if (id == 0 || id == 4294967295u) id = 1;
  *counter = id + 1;
  return id;
}

namespace {

// HUP: every instance of an array that starts from one URL takes a changed document from it
// without a restart. A document that cannot be fetched or loaded changes nothing.
void reload_configuration() {
  if (configfile.empty()) return;
  const std::string shown = config_url_loggable(configfile);
  // config_reload reports 1 when a new document was applied and 2 when it matches the running one.
  // Any other result leaves the current settings, and the name is logged only in the form
  // config_url_loggable gives.
  switch (config_reload(configfile)) {
    case 1: putlog(0, "configuration reloaded from %s", shown.c_str()); break;
    case 2: putlog(0, "configuration unchanged at %s", shown.c_str()); break;
    default:
      putlog(LOG_ERROR, "configuration not reloaded from %s; the settings in force stay",
             shown.c_str());
  }
}

void log_resource_limits() {
  static const int resources[] = {RLIMIT_AS,      RLIMIT_CORE,   RLIMIT_CPU,    RLIMIT_DATA,
                                  RLIMIT_FSIZE,   RLIMIT_MEMLOCK, RLIMIT_NOFILE, RLIMIT_NPROC,
                                  RLIMIT_RSS,     RLIMIT_STACK};
  // Each limit is queried in turn; only a failed query writes a log line, with errno and its text.
  for (int r : resources) {
    struct rlimit rl;
    if (getrlimit(r, &rl) != 0)
      putlog(LOG_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", errno,
             std::strerror(errno), "config");
  }
}

// The client pool holds raw pointers; this wraps one back into a ConnectionPtr to pass to
// net_close.
void close_pooled_client(CONNECTION_T *conn) { net_close(ConnectionPtr(conn)); }
void close_private_tunnel(unsigned id) {
  // Without a server pool there is no tunnel to close.
  if (server_pool) server_pool->CloseMyTunnel(id);
}
void count_network_event(const char *group, const char *counter) {
  // Counts are dropped while global_stats does not exist.
  if (global_stats) global_stats->Increment(group, counter);
}
// The layers below logs/ report to the performance log through their counter hooks.
void perflog_wire() {
  // Each network counter adds 1 to the matching performance-log figure; values outside the six
  // cases change nothing.
  net_perf_hook = [](NetPerfCounter c) {
    switch (c) {
      case PERF_DNS_HIT: performance_log.set_dns_hit(1); break;
      case PERF_DNS_MISS: performance_log.set_dns_miss(1); break;
      case PERF_DNS_FAILURE: performance_log.set_dns_fail(1); break;
      case PERF_CONNECTION_NEW: performance_log.set_new_connection(1); break;
      case PERF_CONNECTION_FAILED: performance_log.set_connection_fail(1); break;
      case PERF_CONNECTION_CLOSED: performance_log.set_connections_closed(1); break;
    }
  };
  serverpool_counters.hit = [] { performance_log.set_connection_pool_hit(1); };
  serverpool_counters.pool_size = [](std::size_t n) { performance_log.set_connection_pool_size(n); };
  // Both the client pool and the request loop pass a connection id here rather than an increment
  // of 1.
  clientpool_counters.connections_handled = [](unsigned id) {
    performance_log.set_connections_handled(id);
  };
  clientpool_counters.clients_in_pool = [](std::size_t n) { performance_log.set_clients_in_pool(n); };
  clientpool_counters.threading_error = [](std::size_t n) { performance_log.set_threading_error(n); };
  request_counters.connection_handled = [](unsigned id) {
    performance_log.set_connections_handled(id);
  };
  request_counters.request_completed = [] { performance_log.set_requests_completed(1); };
  shutdown_hooks.rotate_performance_log = performance_log_rotate;
}
// The request loop and the HTTP handler meet through these calls; each side's unit tests
// replace them with scripted peers.
bool process_request_call(CONNECTION_T *conn, Filebuf *body) {
  // A nonzero result from process_request becomes true.
  return process_request(conn, body) != 0;
}
bool accepts_encoded_call(CONNECTION_T *conn) { return accepts_encoded_content(conn); }
bool head_get_reconnect_call(CONNECTION_T *conn, int timeout, std::string *head) {
  // On failure the caller's head string is left untouched; on success the header text is moved
  // into it.
  std::optional<std::string> h = header_get_reconnect(conn, timeout);
  if (!h) return false;
  *head = std::move(*h);
  return true;
}

// Pages of URL commands shown in place of a response.
bool response_command_page(CONNECTION_T *conn, std::string_view command, const Filebuf *body) {
  // Returns true once a page has been written and false for any other command, so the caller goes
  // on with the normal response. "mime" is handled only while mime_section exists.
  if (command == "mime" && mime_section) {
    mime_section->check_show(conn);
    return true;
  }
  if (command == "cookies") {
    interface_cookies_show(conn);
    return true;
  }
  if (command == "variables") {
    show_variables(conn);
    return true;
  }
  if (command == "mimeprofiles") {
    show_profiles(conn);
    return true;
  }
  if (command == "headers") {
    show_headers(conn);
    return true;
  }
  if (command == "raw") {
    show_filebuf(conn, body);
    return true;
  }
  if (command == "htmltree") {
    show_htmltree(conn);
    return true;
  }
  return false;
}

// The HTTP handler reaches the cache through these; cache_section exists before any request.
void cache_hooks_wire() {
  // Every cache hook dereferences cache_section when it is called, not when it is wired, so the
  // section only has to exist by the first request. cacheable is the one static member used
  // directly.
  HttpCacheHooks &c = http_cache_hooks;
  c.cacheable = CacheSection::cacheable;
  c.cache_open = [](CONNECTION_T *conn, const char *key, const char *head, int flags) {
    return cache_section->cache_open(conn, key, head, flags);
  };
  c.cachemap_headers = [](CACHEMAP *e) { return cache_section->cachemap_headers(e); };
  c.cachemap_header = [](CACHEMAP *e) { return cache_section->cachemap_header(e); };
  c.add = [](CACHEMAP *e, const char *data, std::size_t n) { return cache_section->add(e, data, n); };
  c.invalidate = [](CACHEMAP *e) { cache_section->invalidate(e); };
  c.flag_get = [](CACHEMAP *e) { return cache_section->flag_get(e); };
  c.flag_set = [](CACHEMAP *e, int bits) { cache_section->flag_set(e, bits); };
  c.validated = [](CACHEMAP *e) { cache_section->validated(e); };
  c.get_mtime = [](CACHEMAP *e) { return cache_section->get_mtime(e); };
  c.get_lastmodified = [](CACHEMAP *e) { return cache_section->get_lastmodified(e); };
  c.get_cachemap_size = [](CACHEMAP *e) { return cache_section->get_cachemap_size(e); };
  c.send = [](CACHEMAP *e, CONNECTION_T *conn, int side, bool chunked) {
    return cache_section->send(e, conn, side, chunked);
  };
  c.read_filebuf = [](CACHEMAP *e) { return cache_section->read_filebuf(e); };
  c.send_status = [](CONNECTION_T *conn, CACHEMAP *e) { cache_section->send_status(conn, e); };
  // At shutdown the cache is saved through graceful_exit.
  shutdown_hooks.save_cache = [] { cache_section->graceful_exit(); };
}

void request_path_wire() {
  cache_hooks_wire();
  // Names the function that each request thread runs.
  request_thread_start = process_entry;
  protocol_http_hook = protocol_http;
  protocol_ftp_hook = protocol_ftp;
  process_request_hook = process_request_call;
  keepalive_check_client_hook = keepalive_check_client;
  http_transfer_filebuf_hook = http_transfer_filebuf;
  accepts_encoded_content_hook = accepts_encoded_call;
  http_head_get_hook = head_get_reconnect_call;
  http_reconnect_hook = protocol_reconnect;
  http_proxy_authenticate_hook = proxy_authenticate;
  http_mime_filter_hook = mime_filter;
  http_profiles_update_hook = [](CONNECTION_T *conn) {
    if (profile_section) profile_section->profiles_update(conn);
  };
  http_header_filter_hook = header_filter;
  header_cookie_hook = cookie_filter_line;
  http_page_hook = response_command_page;
  url_command_pages.filter = filter_check_page;
  url_command_pages.limits = limits_show;
  // The request loop's pages write their own access-log record.
  url_command_pages.cache = [](CONNECTION_T *conn) {
    cache_show(conn);
    // Marks the record as answered by the proxy itself before writing it.
    conn->log_entry.from_proxy();
    request_log_write(conn);
  };
  url_command_pages.profiles = [](CONNECTION_T *conn) {
    show_profiles(conn);
    conn->log_entry.from_proxy();
    request_log_write(conn);
  };
  url_command_pages.proxytest = [](CONNECTION_T *conn) {
    show_proxytest(conn);
    conn->log_entry.from_proxy();
    request_log_write(conn);
  };
  orvex_first_hook = orvex_first;
  interface_request_hook = interface_request;
  interface_handle_request_hook = interface_handle_request;
  editor_pages_register();
  status_pages_register();
  urlblpage_register();
  ldappage_register();
  // Without a limit section every download is allowed. Otherwise the byte count is charged to the
  // connection, and the section's answer decides whether the download may continue.
  http_download_hook = [](CONNECTION_T *conn, uint64_t n) {
    return !limit_section || limit_section->download_account(conn, n);
  };
}

void pool_limits_refresh() {
  // Applies the general section's pool size and timeout, but only once both the server pool and
  // that section exist.
  if (server_pool && general_section)
    server_pool->set_limits(general_section->poolsize_get(), general_section->pooltimeout_get());
}

}  // namespace

// One object per configuration section, in the order in which their processors run.
void sections_create() {
  // Allocates one new object per global section pointer. config_prepare calls this after the
  // schema loads and before the document, which fills these objects.
  access_section = new AccessSection;
  filter_section = new FilterSection;
  cache_section = new CacheSection;
  general_section = new GeneralSection;
  dnsbl_section = new DnsblSection;
  network_section = new NetworkSection;
  header_section = new HeaderSection;
  template_section = new TemplateSection;
  cookie_section = new CookieSection;
  ldap_section = new LdapSection;
  rewrite_section = new RewriteSection;
  icap_section = new ICAPSection;
  fprot_section = new FProtSection;
  kaspersky_section = new KasperskySection;
  sophie_section = new SophieSection;
  orvex_section = new ORVEX_Section;
  ftp_section = new FtpSection;
  profile_section = new ProfileSection;
  mime_section = new MimeSection;
  redirect_section = new RedirectSection;
  keyword_section = new KeywordSection;
  forward_section = new ForwardSection;
  limit_section = new LimitSection;
  clamav_section = new ClamAVSection;
  urlbl_section = new URLBLSection;
}

bool config_prepare() {
  std::string error;
  // The schema has to load first, because the sections and the document depend on it. When
  // daemonizing, the error is also printed to standard error so the starting command shows it.
  if (!schema_load(sectionfile, &error)) {
    putlog(LOG_ERROR, "Error when parsing section.xml: %s", error.c_str());
    putlog(LOG_WARNING, "Please correct errors in section.xml: %s", error.c_str());
    if (daemonize) std::fprintf(stderr, "Error when parsing section.xml: %s\n", error.c_str());
    return false;
  }
  sections_create();
  // A document named by URL comes through the internal HTTP client, here and on the load page.
  config_url_fetch = fetch_document;
  // An empty configfile skips loading; quillmoss_main has already refused that case.
  if (!configfile.empty() && !config_load_startup(configfile, &error)) {
    putlog(LOG_ERROR, "%s", error.c_str());
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

// Runs in the process that will serve requests, after detaching and after the group and user
// switch. The numbered comments mark the startup steps in order.
void config() {
  // Log records go through one writer thread from here on (after detaching: a thread does
  // not survive the fork).
  log_writer_start();
  // 1-2: the process-wide record and the recent-lines buffer.
  log_buffer = new LogBuffer(1000);
  // 3
  gmtoffset_compute();
  // 4
  ssl_init();
  // 5
  create_feedlog();
  // Step 6: the request path's hooks, the cache hooks among them.
  request_path_wire();
  // 7: the pools and the timer list.
  serverpool_init();
  clientpool_init();
  // The pools close connections and private tunnels through these two hooks.
  clientpool_close_hook = close_pooled_client;
  connection_close_tunnel_hook = close_private_tunnel;
  // The timer list is created here, before step 17 adds entries to it and before the timer thread
  // starts.
  timers = timers_init();
  password_cache_init();
  // 8
  log_resource_limits();
  // The performance log itself exists from the start of the process; here its feeders.
  perflog_wire();
  // 9, 10 and 12 (schema, sections, document) ran before detaching: see config_prepare.
  // 11: statistics, signal handlers (the operator signals are taken by their own thread),
  // the listener table, the access logs.
  globalstats_init();
  net_stat_hook = count_network_event;
  socket_bytes_hook = statadd_bytes;
  // Handlers are installed before the signal thread starts taking the operator signals that
  // quillmoss_main blocked.
  signal_setup();
  signal_thread_start();
  net_init();
  ntlm_relay_start(krbSrvPrinc);
  shutdown_hooks.close_listeners = [] {
    log_flush();  // TERM and HUP: what was logged before the signal is on disk first
    net_listen_closeall();
  };
  shutdown_hooks.reopen_listeners = net_listen_reopen;
  // A HUP reloads the document through reload_configuration, which keeps the running settings if
  // the reload fails.
  shutdown_hooks.reload_config = reload_configuration;
  shutdown_hooks.flush_pools = fd_failure;
  accesslog_init();
  // Pool limits are applied only after the document has filled the sections and the server pool
  // exists.
  pool_limits_refresh();
  // 14
  putlog(LOG_NETWORK, "proxy hostname: %s",
         proxyhost.empty() ? general_section->hostname_get().c_str() : proxyhost.c_str());
  // 15-16: the listener of the command line, then those of the network section; the URL
  // blacklist database.
  net_listen_configured();
  // The URL blacklist database is loaded only when its section exists.
  if (urlbl_section) urlbl_section->load();
  // 17: repeating timers.
  timers_add(timers, 1, TIMER_REPEAT, limits_reset, nullptr);
  timers_add(timers, DNSCACHE_CLEAN_PERIOD, TIMER_REPEAT, dnscache_clean, nullptr);
  if (PROCESS_OLD_LOGS == 1) timers_add(timers, 60, TIMER_REPEAT, zip_files_timer, nullptr);
  // The configuration-loaded hooks, once the timers and the process they start threads in
  // exist (the document itself was read before detaching).
  hooks.Execute(HOOK_CONFIG_LOADED, nullptr, nullptr);
  // 18: service threads.
  if (serverpool_start() < 0) putlog(LOG_ERROR, "unable to start the server pool cleaner");
  if (clientpool_start() < 0) putlog(LOG_ERROR, "unable to start the client pool poller");
  if (thread_create_internal(timer_thread, nullptr) < 0)
    putlog(LOG_ERROR, "unable to start the timer thread");
  if (thread_create_internal(unlink_thread, nullptr) < 0)
    putlog(LOG_ERROR, "unable to start the cache file deletion thread");
  if (thread_create_internal(icp_thread, nullptr) < 0)
    putlog(LOG_ERROR | LOG_ICP, "failed to start ICP thread");
  if (thread_create_internal(performance_check, nullptr) < 0)
    putlog(LOG_ERROR, "unable to start the performance sampler");
  if (thread_create_internal(orvex_cachedump, nullptr) < 0)
    putlog(LOG_ERROR, "unable to start the site-category cache writer");
  // 19
  putlog(LOG_DEBUG, "GMT offset is -%u seconds", static_cast<unsigned>(gmtoffset));
}

[[noreturn]] void mainloop() {
  // config runs once. The loop then waits for each connection, skips a failed accept, stamps the
  // client id on the connection and its log record, and releases ownership to the client pool.
  config();
  for (;;) {
    ConnectionPtr conn = net_accept(-1);
    if (!conn) continue;
    conn->client_id = clientid_next(&clientid);
    conn->log_entry.client_id = conn->client_id;
    client_pool->Add(conn.release());
  }
}

namespace {

void wipe_arguments(int argc, char **argv) {
  // Has to run after options_parse, because optarg pointed into these strings. bounded already
  // copied the values into std::string, so zeroing the arguments loses nothing; argv[0] is kept.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

void reopen_std_on_devnull() {
  // After 0-2 were closed, open returns 0, which is then duplicated onto 1 and 2. A descriptor
  // above 2 is closed once it has been copied.
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target)
    if (fd != target) ::dup2(fd, target);
  if (fd > 2) ::close(fd);
}

}  // namespace

int quillmoss_main(int argc, char **argv) {
  mem_init();
  // Seeds rand from the time plus the PID, so instances started in the same second get different
  // sequences.
  std::srand(static_cast<unsigned>(::time(nullptr) + getpid()));
  // ExitOk covers -h, -v and a bare command; ExitError covers a rejected option value.
  switch (options_parse(argc, argv)) {
    case OptionsResult::ExitOk: return 0;
    case OptionsResult::ExitError: return 1;
    case OptionsResult::Run: break;
  }
  // Every thread created from here on inherits the blocked operator signals.
  signal_block();
  // threads_init follows signal_block so that every thread inherits the blocked set.
  threads_init();
  wipe_arguments(argc, argv);

  struct stat st;
  // A URL is checked by fetching it, once the sections exist.
  if (!configfile.empty() && !config_path_is_url(configfile) &&
      ::stat(configfile.c_str(), &st) != 0) {
    std::fprintf(stderr, "couldn't stat %s\n", configfile.c_str());
    return 1;
  }
  // The stat test above runs only for a non-empty name, so an empty name gets through it and is
  // refused here.
  if (configfile.empty()) {
    std::fputs("config file option missing\n", stderr);
    return 1;
  }
  if (sectionfile.empty()) {
    std::fputs("section file option missing\n", stderr);
    return 1;
  }
  if (::stat(sectionfile.c_str(), &st) != 0) {
    std::fprintf(stderr, "couldn't stat %s\n", sectionfile.c_str());
    return 1;
  }

  // The native log path is set before config_prepare so that its errors can be logged.
  native_log.set_path(logfile);
  // The schema and the document are read before detaching, so that a broken file is
  // reported on standard error and the command fails.
  if (!config_prepare()) return 1;

  // In the foreground no fork happens: the group and the user are switched in that order, the mask
  // is set, and mainloop never returns.
  if (!daemonize) {
    fix_gid();
    fix_uid();
    umask(027);
    mainloop();
  }

  // Double fork: the first child calls setsid to start a new session, and the second child, which
  // is not a session leader, goes on to serve. Each parent leaves with _exit.
  pid_t pid = fork();
  if (pid < 0) {
    std::fputs("failed to fork daemon: first fork failed\n", stderr);
    return 1;
  }
  if (pid > 0) _exit(0);
  if (chdir("/") != 0) {
  }
  setsid();
  umask(0);
  ::close(0);
  ::close(1);
  ::close(2);
  // Nothing may ever get descriptors 0-2: stray writes must go nowhere.
  reopen_std_on_devnull();
  pid = fork();
  if (pid < 0) {
    std::fputs("failed to fork daemon: second fork failed\n", stderr);
    return 1;
  }
  if (pid > 0) _exit(0);
  // With mask 022, the PID file, created 0644, stays readable by all. It is written after fix_uid,
  // so it belongs to the -u user, and an instance already running ends this one with status 1.
  umask(022);
  fix_gid();
  fix_uid();
  if (!pidfile.empty() && pid_check(pidfile) != 0) _exit(1);
  // Mask 027 applies to every file created while serving.
  umask(027);
  mainloop();
}
