// Scan speed of PatternSet, the one-pass matcher of the keyword filter, on one core.
//
// Two sets of 2,000 case-insensitive patterns, none of which occurs in the page, so every
// byte of it is looked at by the whole set:
//   literals  invented words and phrases (some starting with a common word), made of the
//             letters of ordinary text so that their beginnings occur all over the page;
//   regexes   the same with one pattern in ten a regular expression (classes, repeats,
//             alternatives, word boundaries, and a few look-arounds and back references
//             that the database only prefilters).
// The page is 1 MiB of generated HTML made of common words. Each set scans it repeatedly on
// this thread for about two seconds; the figure is bytes scanned per second (MB = 10^6).
//
//   qm_bench_patternset [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/multimatch.h"
#include "core/regexp.h"
#include "core/settings.h"

namespace {

constexpr std::size_t PATTERNS = 2000;
constexpr std::size_t PAGE_BYTES = 1u << 20;

const char *const WORDS[] = {
    "the", "of", "and", "to", "in", "is", "for", "on", "with", "that", "this", "by", "from",
    "news", "page", "home", "about", "contact", "search", "login", "price", "offer", "sale",
    "free", "shipping", "cart", "account", "world", "sport", "weather", "market", "today",
    "video", "photo", "music", "game", "travel", "health", "science", "story", "report",
    "people", "city", "government", "school", "water", "energy", "policy", "review", "guide",
};

std::string html_page(std::mt19937 &rng) {
  std::uniform_int_distribution<std::size_t> word(0, std::size(WORDS) - 1);
  std::uniform_int_distribution<int> length(4, 14), digit(0, 9999);
  std::string page = "<!DOCTYPE html>\n<html><head><title>Daily news</title>\n"
                     "<link rel=\"stylesheet\" href=\"/css/site.css\"></head><body>\n";
  while (page.size() < PAGE_BYTES) {
    page.append("<div class=\"item item-").append(std::to_string(digit(rng)));
    page.append("\"><h2><a href=\"/").append(WORDS[word(rng)]).append("/");
    page.append(std::to_string(digit(rng))).append(".html\">");
    for (int n = length(rng); n > 0; --n) page.append(WORDS[word(rng)]).append(" ");
    page.append("</a></h2>\n<p>");
    for (int n = length(rng) * 3; n > 0; --n)
      page.append(WORDS[word(rng)]).append(n % 9 == 0 ? ", " : " ");
    page.append("</p></div>\n");
  }
  page.resize(PAGE_BYTES);
  return page;
}

// Invented words made of the letters of ordinary text, so that their beginnings occur all
// over the page; any that occurs in it whole is drawn again.
std::string invented(std::mt19937 &rng, const std::string &page) {
  static const char *const SYLLABLES[] = {"ta", "re", "on", "in", "st", "er", "an", "le",
                                          "co", "ma", "ti", "or", "de", "se", "pa", "lo"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(SYLLABLES) - 1);
  std::uniform_int_distribution<int> count(3, 5);
  for (;;) {
    std::string w;
    for (int n = count(rng); n > 0; --n) w += SYLLABLES[pick(rng)];
    if (page.find(w) == std::string::npos) return w;
  }
}

std::vector<std::string> literal_patterns(std::mt19937 &rng, const std::string &page) {
  std::uniform_int_distribution<std::size_t> word(0, std::size(WORDS) - 1);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < PATTERNS; ++i) {
    std::string p;
    if (i % 4 == 1) p.append(WORDS[word(rng)]).append(" ");  // a phrase with a common word
    p += invented(rng, page);
    if (i % 4 == 2) p.append(" ").append(invented(rng, page));  // a phrase
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> regex_patterns(std::mt19937 &rng, const std::string &page) {
  std::vector<std::string> out = literal_patterns(rng, page);
  for (std::size_t i = 0; i < out.size(); i += 10) {
    const std::string a = invented(rng, page), b = invented(rng, page);
    std::string p;
    switch ((i / 10) % 8) {
      case 0: p.append(a).append("\\s+").append(b); break;
      case 1: p.append("\\b").append(a).append("s?\\b"); break;
      case 2: p.append("(?:").append(a).append("|").append(b).append(")\\W+\\d{2,4}"); break;
      case 3: p.append(a).append("[0-9a-f]{6}"); break;
      case 4: p.append(a).append(".{0,20}").append(b); break;
      case 5: p.append("(?<=").append(a).append(")").append(b); break;  // prefiltered
      case 6: p.append("(").append(a).append(")\\s\\1"); break;      // prefiltered
      default: p.append("<a href=\"[^\"]*").append(a).append("[^\"]*\">"); break;
    }
    out[i] = p;
  }
  return out;
}

void run(const char *name, const std::vector<std::string> &patterns, const std::string &page,
         double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point built_at = Clock::now();
  PatternSet set;
  set.build(patterns, REG_OPT_CASELESS);
  const double build_s = std::chrono::duration<double>(Clock::now() - built_at).count();

  std::vector<RegResult> results;
  set.scan(page, &results);  // warms the thread's scratch space and the caches
  std::size_t found = 0, errors = 0;
  for (RegResult r : results) {
    found += r == RegResult::Match;
    errors += r == RegResult::Error;
  }

  std::size_t scans = 0;
  const Clock::time_point start = Clock::now();
  double elapsed = 0;
  do {
    set.scan(page, &results);
    ++scans;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  const double mbps = static_cast<double>(scans) * static_cast<double>(page.size()) / elapsed / 1e6;

  // The set must find what it looks for: a keyword (pattern 3, a word) planted in the page.
  std::string planted = page;
  planted.replace(planted.size() / 2, patterns[3].size(), patterns[3]);
  set.scan(planted, &results);
  const bool finds = results[3] == RegResult::Match;
  std::printf("%-9s %zu patterns (exact %zu, prefilter %zu, pcre %zu), database %zu KiB, "
              "built in %.2f s\n",
              name, patterns.size(), set.count(PatternMode::Exact),
              set.count(PatternMode::Prefilter), set.count(PatternMode::Pcre),
              set.database_bytes() / 1024, build_s);
  std::printf("%-9s %zu scans of %zu bytes in %.2f s: %.0f MB/s%s\n", name, scans, page.size(),
              elapsed, mbps,
              found || errors ? "  (WARNING: patterns occur, the figure is not comparable)" : "");
  if (!finds) std::printf("%-9s WARNING: a planted keyword was not found\n", name);
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  loglevel = 0;  // pattern warnings would go to the diagnostic log
  std::mt19937 rng(20240601);
  const std::string page = html_page(rng);
  run("literals", literal_patterns(rng, page), page, seconds > 0 ? seconds : 2.0);
  run("regexes", regex_patterns(rng, page), page, seconds > 0 ? seconds : 2.0);
  return 0;
}
