/*
 * Blocks requests whose host, or host and path, appear in category list files, according to allow
 * and deny rules. UrlblDatabase::read turns each subfolder's domains and urls files into a
 * Category through LineReader and CategoryBuilder: one text string indexed by sorted offset spans
 * that lookups binary-search. URLBLSection keeps the database behind a shared pointer swapped
 * under db_mutex_, so requests keep the snapshot they took. update() only records the directory
 * and wakes the reloading thread that load() starts. urlbl_reqcheck builds a UrlblTarget, check()
 * decides through policy_decide_by, and a block sends a 403 page.
 */
#include "policy/urlblacklist.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.h"
#include "core/psl.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/registry.h"
#include "http/urlcommand.h"
#include "policy/policy.h"

// Read by urlbl_reqcheck; while it is null every request passes.
URLBLSection *urlbl_section = nullptr;

// Present when the daemon runs on tcmalloc, which keeps freed memory from the C library's
// malloc_trim.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace {

// The weak declaration leaves the function's address null unless some linked library defines it;
// only then is it called instead of malloc_trim(0).
void release_free_memory() {
  if (MallocExtension_ReleaseFreeMemory) MallocExtension_ReleaseFreeMemory();
  else ::malloc_trim(0);
}

constexpr const char *DEFAULT_TEMPLATE = "blacklisted";
// Size of LineReader's buffer; each read asks for the room left in it.
constexpr std::size_t READ_CHUNK = 64 * 1024;

// ---- reading list files -------------------------------------------------------------------

// Fills buf with up to `size` bytes: the count, 0 at the end, -1 on an error (errno set).
using ByteSource = std::function<ssize_t(char *buf, std::size_t size)>;

// Lines of a byte stream. A line ends at a carriage return or a line feed (so CRLF gives an
// empty line, which the callers skip). A line longer than URLBL_LINE_MAX is consumed whole
// and reported as overlong rather than cut.
class LineReader {
 public:
  enum Result { LINE, OVERLONG, END, FAILED };

  explicit LineReader(ByteSource source) : source_(std::move(source)), buf_(READ_CHUNK) {}

  // The returned view points into the reader's buffer and stays valid only until the next call.
  // Example: the bytes "a\r\nb" give LINE "a", LINE "" (between CR and LF), LINE "b" at end of
  // file, then END. A line of exactly URLBL_LINE_MAX bytes is still returned; one byte more gives
  // OVERLONG.
  Result next(std::string_view *line) {
    // Local to the call: the refills of this call keep discarding bytes until the long line's end
    // arrives.
    bool overlong = false;
    for (;;) {
      const char *base = buf_.data();
      for (std::size_t i = start_; i < end_; ++i) {
        if (base[i] != '\n' && base[i] != '\r') continue;
        const std::size_t from = start_;
        start_ = i + 1;
        if (overlong || i - from > URLBL_LINE_MAX) return OVERLONG;
        *line = std::string_view(base + from, i - from);
        return LINE;
      }
      // No end of line in the buffer: what is there is the beginning of one line.
      if (end_ - start_ > URLBL_LINE_MAX) {
        // Pending bytes longer than any line may be are dropped at once, so the buffer never has
        // to grow; the rest of that line is thrown away as it is read.
        overlong = true;
        start_ = end_ = 0;
      } else if (start_ > 0) {
        // The partial line moves to the front so that the next read gets the whole tail of the
        // buffer.
        std::memmove(buf_.data(), base + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (eof_) {
        if (overlong) return OVERLONG;
        if (start_ == end_) return END;
        *line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return LINE;
      }
      const ssize_t n = source_(buf_.data() + end_, buf_.size() - end_);
      if (n < 0) return FAILED;
      // A zero read marks end of file; the next pass returns the pending bytes as the final line,
      // or END.
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
  }

 private:
  ByteSource source_;
  std::vector<char> buf_;
  // The unconsumed bytes are buf_[start_, end_).
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// Only spaces and tabs are trimmed; LineReader has already removed the line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A byte no host name holds: controls, blanks, and what ends a host inside a URL.
bool host_byte_bad(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@';
}

// Appends the host of a list line to *text as requests are compared: lower case, without
// trailing dots. False (and *text unchanged) when the line names no host.
bool host_append(std::string_view host, std::string *text) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  // Example: "Example.COM.." appends "example.com"; "." or a name holding a space appends nothing.
  if (host.empty()) return false;
  for (char c : host)
    if (host_byte_bad(static_cast<unsigned char>(c))) return false;
  // Letters are lowered only from the old end, so earlier text is untouched; bytes outside ASCII
  // are kept as they are.
  const std::size_t at = text->size();
  text->append(host);
  for (std::size_t i = at; i < text->size(); ++i) {
    char &c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

// Whether text begins with prefix, ignoring the case of ASCII letters.
bool prefix_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(prefix[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// One urls line before grouping: the offsets of its host and of its normalised path in the
// category's text.
struct UrlLine {
  UrlblSpan host, path;
};

// A category while its files are read.
class CategoryBuilder {
 public:
  using Category = UrlblDatabase::Category;

  // text_bound, the total size of the category's files, is reserved up front to avoid growing the
  // text line by line.
  CategoryBuilder(std::string name, std::uint64_t text_bound) {
    c_.name = std::move(name);
    c_.text.reserve(static_cast<std::size_t>(text_bound));
  }

  // Reads one list file's lines; false on a read error or a category grown too large.
  bool read_domains(LineReader &lines, std::string *error) {
    return read_lines(lines, error, [&](std::string_view line) { domain_line(line); });
  }
  bool read_urls(LineReader &lines, std::string *error) {
    return read_lines(lines, error, [&](std::string_view line) { url_line(line); });
  }

  // Overlong, hostless and otherwise rejected lines, summed over both files.
  std::size_t skipped() const { return skipped_; }

  // Sorts and indexes what was read. Hosts listed whole lose their "urls" lines.
  Category finish() {
    // Spans are compared by the text they address, not by offset.
    const auto less = [&](UrlblSpan a, UrlblSpan b) { return c_.view(a) < c_.view(b); };
    const auto equal = [&](UrlblSpan a, UrlblSpan b) { return c_.view(a) == c_.view(b); };
    std::vector<UrlblSpan> &d = c_.domains;
    // Published lists are usually sorted already.
    if (!std::is_sorted(d.begin(), d.end(), less)) std::sort(d.begin(), d.end(), less);
    // Duplicates leave the index only; their bytes stay in the text.
    d.erase(std::unique(d.begin(), d.end(), equal), d.end());
    d.shrink_to_fit();

    const auto url_less = [&](const UrlLine &a, const UrlLine &b) {
      const int h = c_.view(a.host).compare(c_.view(b.host));
      return h != 0 ? h < 0 : c_.view(a.path) < c_.view(b.path);
    };
    // Sorting by host, then path, brings each host's paths and any repeats together. Example:
    // lines b.com/x, a.com/y, a.com/y, c.com/z with c.com also in domains give url_hosts {a.com,
    // 0, 1} and {b.com, 1, 1}, and paths /y, /x.
    std::sort(urls_.begin(), urls_.end(), url_less);
    for (std::size_t i = 0; i < urls_.size(); ++i) {
      const UrlLine &u = urls_[i];
      if (i > 0 && equal(u.host, urls_[i - 1].host) && equal(u.path, urls_[i - 1].path)) continue;
      // Needs d already sorted and deduplicated above.
      if (std::binary_search(d.begin(), d.end(), u.host, less)) continue;
      // A new url_hosts entry starts whenever the host differs from the last one kept; its paths
      // are the next run in paths.
      if (c_.url_hosts.empty() || !equal(c_.url_hosts.back().host, u.host))
        c_.url_hosts.push_back({u.host, static_cast<std::uint32_t>(c_.paths.size()), 0});
      c_.paths.push_back(u.path);
      ++c_.url_hosts.back().path_count;
    }
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<UrlLine>().swap(urls_);
    c_.url_hosts.shrink_to_fit();
    c_.paths.shrink_to_fit();
    // The builder's category is moved out, so finish is called once per builder.
    return std::move(c_);
  }

 private:
  template <typename Handle>
  bool read_lines(LineReader &lines, std::string *error, Handle handle) {
    std::string_view line;
    for (;;) {
      switch (lines.next(&line)) {
        case LineReader::END: return true;
        case LineReader::FAILED:
          *error = std::strerror(errno);
          return false;
        // The break leaves the switch, not the loop.
        case LineReader::OVERLONG: ++skipped_; break;
        case LineReader::LINE:
          line = trim(line);
          if (line.empty() || line.front() == '#') break;
          handle(line);
          break;
      }
      // Checked after every line, kept or not: a margin of two line lengths below
      // URLBL_CATEGORY_TEXT_MAX leaves room for the host and path that the next line may add.
      if (c_.text.size() > URLBL_CATEGORY_TEXT_MAX - 2 * URLBL_LINE_MAX) {
        *error = "category " + c_.name + " holds more text than it can index";
        return false;
      }
    }
  }

  // Covers from at to the current end of the text; offset and length are narrowed to 32 bits.
  UrlblSpan span_from(std::size_t at) const {
    return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(c_.text.size() - at)};
  }

  void domain_line(std::string_view line) {
    const std::size_t at = c_.text.size();
    // host_append leaves the text unchanged on refusal, so a rejected line leaves no bytes behind.
    if (!host_append(line, &c_.text)) {
      ++skipped_;
      return;
    }
    c_.domains.push_back(span_from(at));
  }

  // Everything before the first slash is the host, the rest the path. Example:
  // "Ads.Example.com/Banner" stores host ads.example.com and policy_path_text of "/Banner".
  void url_line(std::string_view line) {
    const std::size_t slash = line.find('/');
    // A bare host with no slash, or a host part longer than URLBL_URL_HOST_MAX, is skipped.
    if (slash == std::string_view::npos || slash > URLBL_URL_HOST_MAX) {
      ++skipped_;
      return;
    }
    // Equivalent spellings of a path compare equal, as for the request's path.
    const std::string path = policy_path_text(line.substr(slash));
    // The path is checked before anything is appended, so a rejected line never leaves a host in
    // the text.
    for (char c : path) {
      const auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b == 0x7f) {
        ++skipped_;
        return;
      }
    }
    const std::size_t at = c_.text.size();
    if (!host_append(line.substr(0, slash), &c_.text)) {
      ++skipped_;
      return;
    }
    UrlLine u;
    u.host = span_from(at);
    const std::size_t path_at = c_.text.size();
    c_.text.append(path);
    u.path = span_from(path_at);
    urls_.push_back(u);
  }

  Category c_;
  std::vector<UrlLine> urls_;
  std::size_t skipped_ = 0;
};

// A list file opened for reading; a missing one (or one that is no plain file) reads empty.
class ListFile {
 public:
  ListFile() = default;
  ListFile(const ListFile &) = delete;
  ListFile &operator=(const ListFile &) = delete;
  ~ListFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // False with the reason when the file exists but cannot be opened.
  bool open(int dir_fd, const std::string &relative, std::string *error) {
    // Non-blocking, so that a FIFO put in the folder cannot stall the reload.
    fd_ = ::openat(dir_fd, relative.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // ENOENT or ENOTDIR means the list is absent: success without a descriptor, so present() is
    // false and nothing is read.
    if (fd_ < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return true;
      *error = relative + ": " + std::strerror(errno);
      return false;
    }
    struct stat st;
    // On an fstat failure the descriptor stays open until the destructor closes it.
    if (::fstat(fd_, &st) != 0) {
      *error = relative + ": " + std::strerror(errno);
      return false;
    }
    // A directory, device or FIFO found in place of a list is closed and treated as absent.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      return true;
    }
    // Used only for the size limit and the text reservation; the file is still read to its end.
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  std::uint64_t size() const { return size_; }
  bool present() const { return fd_ >= 0; }

  // The function holds only the descriptor number, so it must not run after the ListFile is
  // destroyed. A read interrupted by a signal is retried; any other failure returns -1 with errno
  // set.
  ByteSource source() const {
    const int fd = fd_;
    return [fd](char *buf, std::size_t n) -> ssize_t {
      for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR) return got;
      }
    };
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class DirHandle {
 public:
  // get() is null when opendir failed, with errno as that call left it.
  explicit DirHandle(const std::string &path) : dir_(::opendir(path.c_str())) {}
  ~DirHandle() {
    if (dir_) ::closedir(dir_);
  }
  DirHandle(const DirHandle &) = delete;
  DirHandle &operator=(const DirHandle &) = delete;
  DIR *get() const { return dir_; }

 private:
  DIR *dir_;
};

// Holds the string by reference, so the string must outlive the source; returns 0 once every byte
// has been handed out.
ByteSource text_source(const std::string &text) {
  std::size_t at = 0;
  return [&text, at](char *buf, std::size_t n) mutable -> ssize_t {
    const std::size_t k = std::min(n, text.size() - at);
    std::memcpy(buf, text.data() + at, k);
    at += k;
    return static_cast<ssize_t>(k);
  };
}

// ---- rules ---------------------------------------------------------------------------------

Urlbl rule_build(const Item &item) {
  const FieldVector &f = item.fields;
  Urlbl r;
  // A pointer to the configuration item, so the rule refers to it only while that item lives.
  r.item = &item;
  r.enabled = f[URLBL_RULE_ENABLED].int_value != 0;
  r.comment = f[URLBL_RULE_COMMENT].text;
  r.groups = f[URLBL_RULE_GROUPS].string_list;
  r.profiles = f[URLBL_RULE_PROFILES].string_list;
  // In the database's order, so that the first listing category found is the first by name.
  r.categories.assign(f[URLBL_RULE_CATEGORIES].string_list.begin(),
                      f[URLBL_RULE_CATEGORIES].string_list.end());
  std::sort(r.categories.begin(), r.categories.end());
  // A category named twice is looked up only once.
  r.categories.erase(std::unique(r.categories.begin(), r.categories.end()), r.categories.end());
  r.templ = f[URLBL_RULE_TEMPLATE].text;
  return r;
}

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start).count();
}

}  // namespace

// ---- target -----------------------------------------------------------------------------------

UrlblTarget urlbl_target(std::string_view host, std::string_view path) {
  // Candidates run from the registered domain outward to the full host, so a domains entry for the
  // registered domain lists every subdomain. Example: host a.b.example.co.uk with registered
  // domain example.co.uk gives example.co.uk, b.example.co.uk, a.b.example.co.uk.
  UrlblTarget t;
  t.host = psl_host_normalise(host);
  t.path = policy_path_text(path);
  const std::string registered = psl_registered_domain(t.host);
  const std::string_view h = t.host;
  // Without a registered domain that ends the host, only the whole host is tried, and an empty
  // host gives no candidate.
  if (registered.empty() || registered.size() > h.size() || !h.ends_with(registered)) {
    if (!h.empty()) t.candidates.push_back(h);
    return t;
  }
  std::size_t start = h.size() - registered.size();
  t.candidates.push_back(h.substr(start));
  while (start > 0) {
    // The next label to the left: the dot before `start` is at start - 1.
    const std::size_t dot = start >= 2 ? h.rfind('.', start - 2) : std::string_view::npos;
    // No dot left: the whole host is the last candidate and the loop ends.
    start = dot == std::string_view::npos ? 0 : dot + 1;
    t.candidates.push_back(h.substr(start));
  }
  return t;
}

// ---- database -------------------------------------------------------------------------------

bool UrlblDatabase::Category::lists(const UrlblTarget &target) const {
  // Each candidate costs two binary searches. A domains hit lists the target outright; a url_hosts
  // hit lists it only if the request path begins, case aside, with one of that host's paths, so
  // "/ads" also covers "/ADS/x" and "/adsense".
  const auto span_less = [&](UrlblSpan s, std::string_view key) { return view(s) < key; };
  const auto host_less = [&](const UrlHost &u, std::string_view key) { return view(u.host) < key; };
  for (std::string_view c : target.candidates) {
    const auto d = std::lower_bound(domains.begin(), domains.end(), c, span_less);
    if (d != domains.end() && view(*d) == c) return true;
    const auto u = std::lower_bound(url_hosts.begin(), url_hosts.end(), c, host_less);
    if (u == url_hosts.end() || view(u->host) != c) continue;
    for (std::uint32_t k = 0; k < u->path_count; ++k)
      if (prefix_ci(target.path, view(paths[u->first_path + k]))) return true;
  }
  return false;
}

// Needs categories_ sorted by name, which read and from_texts both do; -1 when absent.
int UrlblDatabase::find(std::string_view name) const {
  const auto less = [](const Category &c, std::string_view n) { return c.name < n; };
  const auto it = std::lower_bound(categories_.begin(), categories_.end(), name, less);
  if (it == categories_.end() || it->name != name) return -1;
  return static_cast<int>(it - categories_.begin());
}

// A url host counts once, whatever its number of paths.
std::size_t UrlblDatabase::host_count() const {
  std::size_t n = 0;
  for (const Category &c : categories_) n += c.domains.size() + c.url_hosts.size();
  return n;
}

std::size_t UrlblDatabase::path_count() const {
  std::size_t n = 0;
  for (const Category &c : categories_) n += c.paths.size();
  return n;
}

// Visits in text order, domains with an empty path list and url hosts with their paths; a visitor
// returning false stops the walk, and an index out of range visits nothing. The vector and its
// views are valid only during each visit.
void UrlblDatabase::for_each_host(std::size_t index, const HostVisitor &visit) const {
  if (index >= categories_.size()) return;
  const Category &c = categories_[index];
  std::vector<std::string_view> paths;
  std::size_t d = 0, u = 0;
  // Two sorted lists without a host in common, merged.
  while (d < c.domains.size() || u < c.url_hosts.size()) {
    paths.clear();
    if (u == c.url_hosts.size() ||
        (d < c.domains.size() && c.view(c.domains[d]) < c.view(c.url_hosts[u].host))) {
      if (!visit(c.view(c.domains[d++]), paths)) return;
      continue;
    }
    const Category::UrlHost &h = c.url_hosts[u++];
    for (std::uint32_t k = 0; k < h.path_count; ++k)
      paths.push_back(c.view(c.paths[h.first_path + k]));
    if (!visit(c.view(h.host), paths)) return;
  }
}

// Any failure returns null with *error set and no partial database, so install keeps the one in
// force.
std::shared_ptr<const UrlblDatabase> UrlblDatabase::read(const std::string &directory,
                                                         std::string *error) {
  DirHandle dir(directory);
  if (!dir.get()) {
    *error = directory + ": " + std::strerror(errno);
    return nullptr;
  }
  const int dir_fd = ::dirfd(dir.get());
  std::vector<std::string> names;
  for (;;) {
    // Cleared so that a null from readdir can be told apart: the end of the folder leaves errno 0,
    // an error sets it.
    errno = 0;
    const dirent *e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) {
        *error = directory + ": " + std::strerror(errno);
        return nullptr;
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A category may be a link to a folder; a dangling entry is none.
    if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  // Name order of categories_ is what find() and the sorted category names of each rule rely on.
  std::sort(names.begin(), names.end());

  auto db = std::make_shared<UrlblDatabase>();
  db->categories_.reserve(names.size());
  std::size_t skipped = 0;
  for (const std::string &name : names) {
    ListFile domains, urls;
    std::string why;
    if (!domains.open(dir_fd, name + "/domains", &why) ||
        !urls.open(dir_fd, name + "/urls", &why)) {
      *error = directory + "/" + why;
      return nullptr;
    }
    // Checked on the file sizes, so an oversized category is refused before any line is read.
    if (domains.size() + urls.size() > URLBL_CATEGORY_TEXT_MAX) {
      *error = directory + "/" + name + ": lists larger than a category can index";
      return nullptr;
    }
    CategoryBuilder b(name, domains.size() + urls.size());
    if (domains.present()) {
      LineReader lines(domains.source());
      if (!b.read_domains(lines, &why)) {
        *error = directory + "/" + name + "/domains: " + why;
        return nullptr;
      }
    }
    if (urls.present()) {
      LineReader lines(urls.source());
      if (!b.read_urls(lines, &why)) {
        *error = directory + "/" + name + "/urls: " + why;
        return nullptr;
      }
    }
    skipped += b.skipped();
    db->categories_.push_back(b.finish());
  }
  // Skipped lines of all categories are logged once per reading.
  if (skipped > 0)
    putlog(LOG_URLBL, "%zu lines of %s name no host or are longer than %zu characters: skipped",
           skipped, directory.c_str(), URLBL_LINE_MAX);
  return db;
}

std::shared_ptr<const UrlblDatabase> UrlblDatabase::from_texts(const std::vector<Source> &sources) {
  auto db = std::make_shared<UrlblDatabase>();
  std::vector<const Source *> sorted;
  for (const Source &s : sources) sorted.push_back(&s);
  // Name order, as in read(), so find() works on the result.
  std::sort(sorted.begin(), sorted.end(),
            [](const Source *a, const Source *b) { return a->name < b->name; });
  for (const Source *s : sorted) {
    CategoryBuilder b(s->name, s->domains.size() + s->urls.size());
    std::string why;
    LineReader domains(text_source(s->domains)), urls(text_source(s->urls));
    b.read_domains(domains, &why);
    b.read_urls(urls, &why);
    db->categories_.push_back(b.finish());
  }
  return db;
}

// ---- section ------------------------------------------------------------------------------

URLBLSection::URLBLSection()
    : Section(URLBL_SPEC), db_(std::make_shared<const UrlblDatabase>()) {
  // db_ starts as an empty database, so database() never returns null, even before the first load.
  processors.Add(urlbl_reqcheck, PROC_REQUEST_CHECK);
}

URLBLSection::~URLBLSection() {
  // The processor goes first; the stop flag is set under reload_mutex_ so the thread's wait cannot
  // miss it, then the thread is joined.
  processors.Remove(urlbl_reqcheck);
  {
    std::lock_guard held(reload_mutex_);
    reload_stop_ = true;
  }
  reload_cond_.notify_all();
  if (reloader_.joinable()) reloader_.join();
}

void URLBLSection::update() {
  enabled_ = globals[URLBL_ENABLED].int_value != 0;
  defaultdeny_ = globals[URLBL_DEFAULTDENY].int_value != 0;
  template_ = globals[URLBL_TEMPLATE].text;
  allow_.clear();
  deny_.clear();
  for (const Item &item : subsections[URLBL_SUB_ALLOW].items) allow_.push_back(rule_build(item));
  for (const Item &item : subsections[URLBL_SUB_DENY].items) deny_.push_back(rule_build(item));
  // With no deny rule and no default deny nothing can be blocked, so check_and_block returns
  // before any lookup.
  active_ = enabled_ && (defaultdeny_ || !deny_.empty());
  // Edited list files take effect with the configuration; the files are read on the
  // reloading thread, as this runs under the write lock.
  {
    std::lock_guard held(reload_mutex_);
    reload_directory_ = globals[URLBL_DIRECTORY].text;
    // A counter rather than a flag: several updates during one reading lead to a single further
    // reading, of the last directory set.
    ++reload_wanted_;
  }
  reload_cond_.notify_all();
}

bool URLBLSection::install(const std::string &directory) {
  // One reading at a time, so that an older reading never replaces a newer one.
  std::lock_guard serial(install_mutex_);
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  // The reading holds no db_mutex_, so requests go on using the database in force meanwhile.
  std::shared_ptr<const UrlblDatabase> fresh = UrlblDatabase::read(directory, &error);
  if (!fresh) {
    putlog(LOG_URLBL, "failed to load URL blacklist from %s", directory.c_str());
    // On failure nothing is swapped; the log gives the category count of the database kept.
    const std::size_t kept = database()->categories().size();
    putlog(LOG_URLBL | LOG_WARNING, "%s; the URL blacklist in force (%zu categories) stays",
           error.c_str(), kept);
    return false;
  }
  const std::size_t count = fresh->categories().size();
  const std::size_t hosts = fresh->host_count(), paths = fresh->path_count();
  {
    std::lock_guard held(db_mutex_);
    // After the swap, fresh holds the old database.
    fresh.swap(db_);
  }
  // The old database goes here, outside the lock, unless a request still reads it.
  fresh.reset();
  // Freed reading buffers go back to the system rather than stay resident.
  release_free_memory();
  putlog(LOG_URLBL, "loaded %d categories", static_cast<int>(count));
  putlog(LOG_URLBL | LOG_DEBUG, "%zu hosts and %zu paths read from %s in %lld ms", hosts, paths,
         directory.c_str(), milliseconds_since(start));
  return true;
}

// Reads the configured directory on the calling thread and starts the reloading thread after its
// first call. Example: reload_wanted_ is 2 when load starts and an update during install raises it
// to 3; reload_done_ becomes 2, so the thread reads once more.
bool URLBLSection::load() {
  std::string directory;
  std::uint64_t wanted = 0;
  {
    SectionReadLock guard(*this);
    directory = globals[URLBL_DIRECTORY].text;
  }
  {
    std::lock_guard held(reload_mutex_);
    wanted = reload_wanted_;
    reload_busy_ = true;
  }
  const bool ok = install(directory);
  {
    std::lock_guard held(reload_mutex_);
    reload_busy_ = false;
    // max keeps reload_done_ from going back if the thread finished a newer request meanwhile.
    reload_done_ = std::max(reload_done_, wanted);
  }
  reload_cond_.notify_all();
  if (!reloader_.joinable()) reloader_ = std::thread([this] { reload_thread(); });
  return ok;
}

// Sleeps until a stop or an unserved update, then reads the latest directory with the mutex
// released, so update() can queue the next reading while this one runs.
void URLBLSection::reload_thread() {
  std::unique_lock held(reload_mutex_);
  for (;;) {
    reload_cond_.wait(held, [&] { return reload_stop_ || reload_wanted_ != reload_done_; });
    if (reload_stop_) return;
    const std::uint64_t wanted = reload_wanted_;
    const std::string directory = reload_directory_;
    // Tells reload_settle a reading is under way even when the counters already match.
    reload_busy_ = true;
    held.unlock();
    install(directory);
    held.lock();
    reload_busy_ = false;
    reload_done_ = std::max(reload_done_, wanted);
    reload_cond_.notify_all();
  }
}

// True when no reloading thread exists, or when it stops or is idle with every update served
// before the timeout; false on timeout.
bool URLBLSection::reload_settle(std::chrono::milliseconds timeout) {
  std::unique_lock held(reload_mutex_);
  if (!reloader_.joinable()) return true;
  return reload_cond_.wait_for(held, timeout, [&] {
    return reload_stop_ || (!reload_busy_ && reload_done_ == reload_wanted_);
  });
}

std::shared_ptr<const UrlblDatabase> URLBLSection::database() const {
  std::lock_guard held(db_mutex_);
  // The caller's copy keeps that database alive through any later swap.
  return db_;
}

// The verdict points into allow_, deny_ or default_rule_, so callers hold the read lock while
// using it. Each list is scanned in item order; its hit is the first enabled rule whose groups and
// profiles match the connection and one of whose categories lists the target.
UrlblVerdict URLBLSection::check(const CONNECTION_T &conn, const UrlblTarget &target,
                                 const UrlblDatabase &db) const {
  UrlblVerdict v;
  if (!enabled_ || (conn.bypass & BYPASS_URLBLACKLIST)) return v;
  // Whether each category lists the target, worked out once per request whatever the
  // number of rules naming it: -1 not yet known.
  thread_local std::vector<signed char> listed;
  // thread_local reuses the buffer across requests; assign resets every entry to unknown for this
  // database.
  listed.assign(db.categories().size(), -1);
  // Index of the first of the rule's categories, in name order, that the database holds and that
  // lists the target, else -1; names the database lacks are ignored.
  const auto listing_category = [&](const Urlbl &r) -> int {
    for (const std::string &name : r.categories) {
      const int i = db.find(name);
      if (i < 0) continue;
      signed char &known = listed[static_cast<std::size_t>(i)];
      if (known < 0) known = db.categories()[static_cast<std::size_t>(i)].lists(target) ? 1 : 0;
      if (known) return i;
    }
    return -1;
  };
  struct Hit {
    const Urlbl *rule;
    int category;
  };
  // One slot per pass of the callback below, in call order; a pass without a matching rule leaves
  // its slot empty.
  Hit hits[2] = {{nullptr, -1}, {nullptr, -1}};
  int passes = 0;
  const PolicyDecision<Urlbl> d = policy_decide_by<Urlbl>(defaultdeny_, [&](bool allow) {
    PolicyScan<Urlbl> scan;
    Hit &hit = hits[passes++];
    for (const Urlbl &r : allow ? allow_ : deny_) {
      if (!r.enabled || !profile_find(conn.groups, r.groups) ||
          !profile_find(conn.profiles, r.profiles))
        continue;
      const int i = listing_category(r);
      if (i < 0) continue;
      hit = {&r, i};
      scan.rule = &r;
      break;
    }
    return scan;
  });
  // The category of each pass's hit, whether or not that rule decides.
  for (const Hit &h : hits)
    if (h.rule) v.matches.push_back(db.categories()[static_cast<std::size_t>(h.category)].name);
  if (d.admitted) return v;
  // Denied with no deciding rule: default_rule_ stands in, which check_and_block recognises by
  // address.
  if (!d.rule) {
    v.rule = &default_rule_;
    return v;
  }
  v.rule = d.rule;
  for (const Hit &h : hits)
    if (h.rule == d.rule) v.category = db.categories()[static_cast<std::size_t>(h.category)].name;
  return v;
}

// True only when a 403 page has been sent.
bool URLBLSection::check_and_block(CONNECTION_T *conn) {
  if (!active_.load(std::memory_order_relaxed) || (conn->bypass & BYPASS_URLBLACKLIST) ||
      !conn->header || conn->header->host.empty())
    return false;
  // Taken before the read lock, so a reload swapping db_ does not affect this request.
  const std::shared_ptr<const UrlblDatabase> db = database();
  const UrlblTarget target = urlbl_target(conn->header->host, conn->header->file);
  UrlblVerdict v;
  std::string page;
  bool by_rule = false;
  {
    SectionReadLock guard(*this);
    v = check(*conn, target, *db);
    // The template name is copied while the lock is held, as v.rule points into rule vectors that
    // update() rebuilds. Example: an empty rule template with section template "custom" gives
    // "custom"; both empty give "blacklisted".
    if (v.rule) {
      page = !v.rule->templ.empty() ? v.rule->templ
             : !template_.empty()   ? template_
                                    : std::string(DEFAULT_TEMPLATE);
      by_rule = v.rule != &default_rule_;
    }
  }
  // Matches are logged even when an allow rule lets the request through.
  for (const std::string &category : v.matches)
    putlog(LOG_URLBL, "[IP:%s] match found in %s category", conn->ip.c_str(), category.c_str());
  if (!v.rule) return false;
  putlog(LOG_URLBL, "blocked %s%s", conn->header->host.c_str(), conn->header->file.c_str());
  // A rule's block sets CATEGORY and FILTER and drops any REASON already set; a default-deny block
  // sets none of them and is recorded with "-".
  if (by_rule) {
    conn->variables.erase("FILTER");
    conn->variables.erase("REASON");
    conn->variables["CATEGORY"] = v.category;
    conn->variables["FILTER"] = "URL BlackList";
  }
  // As the other filters: the page goes out with the status the record gives, never a 2xx
  // that a browser would take for the object and a CONNECT client for an open tunnel.
  http_send_page(conn, page, 403);
  if (by_rule) conn->log_entry.refused(403, "urlbl", v.category);
  else conn->log_entry.refused(403, "-", "-");
  return true;
}

int urlbl_reqcheck(CONNECTION_T *conn, Filebuf *) {
  // Requests to the proxy's own interface are never checked; 1 after a block, else 0.
  if (isthis_interface_request(conn) || !urlbl_section) return 0;
  return urlbl_section->check_and_block(conn) ? 1 : 0;
}
