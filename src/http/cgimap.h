// Form and query-string arguments, read by the web interface and by the pages of the protocol
// handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// Arguments of a query string or a form body, by name. Values are never logged: passwords
// are typed into these forms.
class CGIMap {
 public:
  // Texts longer than this give no arguments (the interface reads no larger body).
  static constexpr std::size_t TEXT_MAX = 1u << 20;
  // Pieces beyond this many are ignored.
  static constexpr std::size_t PIECES_MAX = 4096;

  CGIMap() = default;
  explicit CGIMap(std::string_view text) { parse(text); }

  // Adds the arguments of `text`: pieces split at "&", name and value at the piece's last
  // "=", both URL-decoded ("+" is a space); a later piece overrides an earlier one of the
  // same name. A piece without "=" is kept, with its "&", as the start of the next piece's
  // name.
  void parse(std::string_view text);

  // The value, "" (entered) when absent.
  std::string &operator[](const std::string &name) { return args_[name]; }
  // The value, "" when absent; nothing is entered.
  const std::string &get(std::string_view name) const;
  bool has(std::string_view name) const { return args_.find(name) != args_.end(); }
  std::size_t size() const { return args_.size(); }
  bool empty() const { return args_.empty(); }
  void clear() { args_.clear(); }
  const std::map<std::string, std::string, std::less<>> &all() const { return args_; }

 private:
  std::map<std::string, std::string, std::less<>> args_;
};

// -1 for the empty text, else its decimal value (atoi); for numeric arguments such as "id".
int xatoi(const std::string &text);
