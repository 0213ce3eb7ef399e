// Process-wide settings: the values of the command line, read by every layer. The start-up
// code of proxy/main.cpp parses the command line into them before any other thread runs;
// afterwards they change only where a routine says so.
#pragma once

#include <cstddef>
#include <string>

// Fixed lengths of the process-wide string settings; longer option values are cut.
constexpr std::size_t SETTING_MAX = 256;
constexpr std::size_t PLOG_SETTING_MAX = 512;
constexpr std::size_t LISTENIP_MAX = 46;  // INET6_ADDRSTRLEN: an IPv6 address and its NUL
constexpr int MAXTHREADS_LIMIT = 16384;
constexpr unsigned long MIN_STACK = 64 * 1024;
constexpr unsigned long MAX_STACK = 1024UL * 1024 * 1024;

extern std::string configfile, sectionfile, logfile, slogfile, elogfile, orvexfeed, pidfile,
    plogfile, moduledir, pamfile, username, group, proxyhost, krbSrvPrinc, listenip;
extern int listenport;
extern int loglevel;
extern int daemonize;
extern long long LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
extern int password_cachesize, password_cachexpire;
extern int authflag;
extern int overload_factor;
extern int MAXTHREADS;
extern unsigned long opt_stack, max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern int SND_BUF, RCV_BUF, BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME, TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS;
extern unsigned clientid;
extern bool pidfile_written;  // this process wrote the PID file (shutdown removes only then)

extern const char *const EDITION_LABEL;
extern const char *const VERSION_STRING;
extern const int BUILD_NUMBER;
