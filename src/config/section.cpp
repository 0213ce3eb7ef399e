/*
 * Builds each configuration Section from the section.xml schema, checks it against the fields the
 * program expects, and converts, loads, reads from forms and saves field values. A Section
 * constructor registers itself in Section::map, parses the schema's option lists, global fields,
 * templates and subsections into FieldVectors, and then check_spec stops the program on any
 * mismatch with the SectionSpec. Each Field keeps its raw text beside typed values (int_value,
 * uint_value, ranges, option flags), which parse, load and read keep in step; save writes the text
 * back. Items copy a subsection's fields and take a fresh id from a shared counter on every
 * construction or assignment. Schema errors end in fatal_assertion, while a bad value surfaces as
 * ConfigError.
 */
#include "config/section.h"

#include <arpa/inet.h>
#include <tinyxml2.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <strings.h>

#include "config/xml.h"
#include "core/log.h"
#include "core/misc.h"

using tinyxml2::XMLElement;

namespace {

constexpr const char *MODULE = "src/section";
// Buffer size for the INT_RANGE text in nature(): the fixed words take 44 characters and two ints
// at most 11 each, 66 in all plus the NUL.
constexpr std::size_t INT_RANGE_NATURE_MAX = 100;
constexpr int SELECT_MANY_BITS = 32;  // options past this get no bit in int_value

// Indexed by FieldType value. The one null slot has no name, so field_type_from_name never returns
// that type and field_type_name gives nullptr for it.
const char *const TYPE_NAMES[FT_COUNT] = {
    "INT",         "UINT",          "BOOL",          "STRING",
    "STRING_SELECT_ONE", "STRING_SELECT_MANY", "STRING_LIST", "IP_RANGE_LIST",
    "PORT_RANGE_LIST", nullptr,     "STRING_RANGE",  "INT_RANGE",
    "FILE_SIZE",   "MULTILINE_STRING", "LONG_FILE_SIZE", "DOUBLE",
};

// White space tested by explicit characters, independent of the C locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view skip_spaces(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  return text.substr(i);
}

// Lengths are compared first, so strncasecmp compares exactly a.size() bytes of both views and
// never reads past the shorter one.
bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The whole of `digits` as an unsigned decimal number no greater than `limit`.
bool parse_decimal(std::string_view digits, std::uint64_t limit, std::uint64_t *value) {
  // Empty text, a sign or leading white space fails at once.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Rejected: a value past 64 bits (from_chars reports result_out_of_range), any trailing
  // character, or a value above limit; with limit 255, "256" fails and "255" passes.
  if (ec != std::errc() || end != digits.data() + digits.size() || v > limit) return false;
  *value = v;
  return true;
}

// A decimal count, optional white space, then an optional unit: k, m or g, alone or followed by b
// or bit, in any case, each a power of 1024. "10 M" gives 10 * 1048576 = 10485760.
template <typename T>
T parse_filesize(std::string_view text) {
  std::string_view rest = skip_spaces(text);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  std::uint64_t number;
  // The count alone must already fit in T; text with no digits fails here.
  if (!parse_decimal(rest.substr(0, n), std::numeric_limits<T>::max(), &number))
    throw ConfigError();
  std::string_view unit = skip_spaces(rest.substr(n));
  std::uint64_t multiplier;
  if (unit.empty()) multiplier = 1;
  else if (equals_ci(unit, "k") || equals_ci(unit, "kb") || equals_ci(unit, "kbit"))
    multiplier = 1024;
  else if (equals_ci(unit, "m") || equals_ci(unit, "mb") || equals_ci(unit, "mbit"))
    multiplier = 1048576;
  else if (equals_ci(unit, "g") || equals_ci(unit, "gb") || equals_ci(unit, "gbit"))
    multiplier = 1073741824;
  else
    throw ConfigError();
  // Dividing avoids overflowing the product. For uint32_t, "3G" is 3221225472 and passes, while
  // "4G" fails because 4 > 4294967295 / 1073741824 = 3.
  if (number > std::numeric_limits<T>::max() / multiplier) throw ConfigError();
  return static_cast<T>(number * multiplier);
}

// Callers rely on it not returning: required_text reads e right after checking it.
[[noreturn]] void schema_fatal(int line, const char *function, const std::string &where,
                               const std::string &problem) {
  putlog(LOG_ERROR, "Error in section.xml, %s: %s", where.c_str(), problem.c_str());
  fatal_assertion(MODULE, line, function);
}

// Text of a required child element with text.
std::string required_text(const XMLElement *parent, const char *child, const std::string &where,
                          const char *function) {
  const XMLElement *e = parent->FirstChildElement(child);
  if (!e) schema_fatal(__LINE__, function, where, std::string("missing element ") + child);
  const char *t = e->GetText();
  if (!t) schema_fatal(__LINE__, function, where, std::string("element ") + child + " has no text");
  return t;
}

// Text of a required child element whose text may be empty.
std::string required_element(const XMLElement *parent, const char *child,
                             const std::string &where, const char *function) {
  const XMLElement *e = parent->FirstChildElement(child);
  if (!e) schema_fatal(__LINE__, function, where, std::string("missing element ") + child);
  const char *t = e->GetText();
  // A present but empty element reads as the empty string.
  return t ? t : "";
}

// Text of an optional child element that must have text when present.
bool optional_text(const XMLElement *parent, const char *child, const std::string &where,
                   const char *function, std::string *text) {
  const XMLElement *e = parent->FirstChildElement(child);
  if (!e) return false;
  const char *t = e->GetText();
  if (!t) schema_fatal(__LINE__, function, where, std::string("element ") + child + " has no text");
  *text = t;
  return true;
}

using OptionLists = std::map<std::string, StringSelectVector>;

// A field list of the schema (the children of `global` or of one template).
FieldVector parse(const XMLElement *list, const OptionLists &selects, const std::string &where) {
  // Each child becomes one Field, in document order. Its n attribute must equal its position, so
  // the schema's numbering and the FieldVector indexes (the form keys F0, F1, ... in Field::read)
  // agree.
  FieldVector fields;
  int k = 0;
  for (const XMLElement *e = list->FirstChildElement(); e; e = e->NextSiblingElement(), ++k) {
    std::string name = e->Name();
    std::string at = where + ", field " + std::to_string(k) + " " + name;
    const char *n = e->Attribute("n");
    if (!n) schema_fatal(__LINE__, "parse", at, "missing attribute n");
    bool in_sequence = false;
    try {
      // A non-numeric n throws ConfigError, which is caught here so that it falls through to the
      // sequence error below.
      in_sequence = string_to_int(n) == k;
    } catch (const ConfigError &) {
    }
    if (!in_sequence)
      schema_fatal(__LINE__, "parse", at, std::string("attribute n is ") + n + ", not in sequence");
    std::string comment = required_text(e, "comment", at, "parse");
    std::string value = required_element(e, "value", at, "parse");
    std::string type_word = required_text(e, "type", at, "parse");
    std::string desc = required_element(e, "desc", at, "parse");
    std::string flag;
    // optional holds only when its text is "true" in any case; enabled holds unless an enabled
    // element gives other text.
    bool optional = optional_text(e, "optional", at, "parse", &flag) && equals_ci(flag, "true");
    bool enabled = !optional_text(e, "enabled", at, "parse", &flag) || equals_ci(flag, "true");
    FieldType type = type_get(type_word);
    // For these types the value text names an option list from parse_selects; an unknown name
    // gives the field no options.
    if (type == FT_STRING_SELECT_ONE || type == FT_STRING_SELECT_MANY || type == FT_STRING_RANGE) {
      auto it = selects.find(value);
      fields.emplace_back(enabled, name, comment, desc,
                          it == selects.end() ? StringSelectVector() : it->second, type, optional);
    } else {
      try {
        fields.emplace_back(enabled, name, comment, desc, value, type, optional);
      } catch (const ConfigError &) {
        // The Field constructor converts the default at once, so a bad default in the schema stops
        // the program here rather than at first use.
        schema_fatal(__LINE__, "parse", at,
                     "default value \"" + value + "\" does not convert to " + type_word);
      }
    }
  }
  return fields;
}

// Builds one named StringSelectVector per child of select; a later list with the same name
// replaces an earlier one. Errors report "Section" as the function.
OptionLists parse_selects(const XMLElement *select, const std::string &where) {
  OptionLists lists;
  if (!select) return lists;
  for (const XMLElement *list = select->FirstChildElement(); list;
       list = list->NextSiblingElement()) {
    StringSelectVector options;
    for (const XMLElement *o = list->FirstChildElement(); o; o = o->NextSiblingElement()) {
      std::string at = where + ", option list " + list->Name() + ", option " + o->Name();
      StringSelect option;
      option.name = o->Name();
      // Without a comment, the option shows its own name.
      if (!optional_text(o, "comment", at, "Section", &option.comment)) option.comment = option.name;
      std::string value;
      option.selected = optional_text(o, "value", at, "Section", &value) && equals_ci(value, "true");
      // desc is optional and, unlike comment, may be present without text.
      if (const XMLElement *d = o->FirstChildElement("desc"); d && d->GetText())
        option.desc = d->GetText();
      options.push_back(std::move(option));
    }
    lists[list->Name()] = std::move(options);
  }
  return lists;
}

// Compares the schema's fields with the program's FieldSpec list, first by count, then by name and
// type at each index; line is the caller's and is passed on to fatal_assertion.
void check_fields(const std::string &section, const std::string &where, const FieldVector &fields,
                  std::span<const FieldSpec> expected, int line) {
  if (fields.size() != expected.size()) {
    putlog(LOG_ERROR, "Error in section.xml, section %s: %s declares %zu fields, the program reads %zu",
           section.c_str(), where.c_str(), fields.size(), expected.size());
    fatal_assertion(MODULE, line, "Section");
  }
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const Field &f = fields[k];
    if (f.name != expected[k].name || f.type != expected[k].type) {
      // A type without a name prints as "?".
      const char *have = field_type_name(f.type), *want = field_type_name(expected[k].type);
      putlog(LOG_ERROR,
             "Error in section.xml, section %s: %s field %zu is %s of type %s, the program reads "
             "%s of type %s",
             section.c_str(), where.c_str(), k, f.name.c_str(), have ? have : "?",
             expected[k].name, want ? want : "?");
      fatal_assertion(MODULE, line, "Section");
    }
  }
}

}  // namespace

// ---- types ---------------------------------------------------------------------------

const char *field_type_name(int type) {
  // Out-of-range values, and the unnamed slot, give nullptr.
  return type >= 0 && type < FT_COUNT ? TYPE_NAMES[type] : nullptr;
}

bool field_type_from_name(std::string_view word, FieldType *type) {
  for (int t = 0; t < FT_COUNT; ++t) {
    if (TYPE_NAMES[t] && word == TYPE_NAMES[t]) {
      *type = static_cast<FieldType>(t);
      return true;
    }
  }
  return false;
}

// An unknown type word is a schema error and ends the program; there is no fallback type.
FieldType type_get(const std::string &word) {
  FieldType type;
  if (!field_type_from_name(word, &type)) {
    putlog(LOG_ERROR, "Error in section.xml: unknown field type %s", word.c_str());
    fatal_assertion(MODULE, __LINE__, "type_get");
  }
  return type;
}

// ---- converters ----------------------------------------------------------------------

int string_to_int(std::string_view text) {
  // Only truly empty text reads as 0; text of white space alone still throws, because
  // parse_decimal then sees nothing.
  if (text.empty()) return 0;
  std::string_view rest = skip_spaces(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // A minus sign allows one more in magnitude: "-2147483648" passes, while "2147483648" throws.
  std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  std::uint64_t magnitude;
  if (!parse_decimal(rest, limit, &magnitude)) throw ConfigError();
  // Negated in 64 bits, where 2147483648 fits, so INT_MIN never overflows.
  std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude)
                                : static_cast<std::int64_t>(magnitude);
  return static_cast<int>(value);
}

unsigned string_to_uint(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view rest = skip_spaces(text);
  // Only a plus sign is skipped; "-1" fails parse_decimal's leading-digit check.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  std::uint64_t value;
  if (!parse_decimal(rest, std::numeric_limits<unsigned>::max(), &value)) throw ConfigError();
  return static_cast<unsigned>(value);
}

double string_to_double(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view rest = skip_spaces(text);
  // from_chars takes no '+', so it is dropped here; from_chars would still read a '-' after it, so
  // "+-1" is refused explicitly.
  if (!rest.empty() && rest.front() == '+') {
    rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '-') throw ConfigError();
  }
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Throws for empty text after the sign, a parse error, trailing characters, and the "inf" or
  // "nan" that from_chars accepts.
  if (rest.empty() || ec != std::errc() || end != rest.data() + rest.size() || !std::isfinite(value))
    throw ConfigError();
  return value;
}

std::uint32_t string_to_filesize(std::string_view text) {
  return parse_filesize<std::uint32_t>(text);
}

std::uint64_t string_to_longfilesize(std::string_view text) {
  return parse_filesize<std::uint64_t>(text);
}

std::uint32_t address_to_int(std::string_view text) {
  std::string_view rest = skip_spaces(text);
  std::uint32_t address = 0;
  int parts = 0;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    std::uint64_t value = 0;
    if (!part.empty() && !parse_decimal(part, 255, &value)) throw ConfigError();
    address = address * 256 + static_cast<std::uint32_t>(value);
    // Five or more parts throw as soon as the fifth is read; fewer than four throw after the loop.
    if (++parts > 4) throw ConfigError();
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts != 4) throw ConfigError();
  return address;
}

// ---- value types ---------------------------------------------------------------------

void StringList::parse(std::string_view text, char separator) {
  // Splits on separator with no trimming. Empty elements between separators stay, empty text gives
  // an empty list, and a final separator adds nothing: "a,,b," gives a, an empty element, then b.
  clear();
  while (!text.empty()) {
    std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      emplace_back(text);
      break;
    }
    emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

bool StringList::has(std::string_view s) const {
  // The empty string is never a member, even when an element is empty.
  if (s.empty()) return false;
  for (const std::string &e : *this)
    if (e == s) return true;
  return false;
}

std::string StringList::join(char separator) const {
  std::string out;
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out.push_back(separator);
    out += (*this)[i];
  }
  return out;
}

Couple::Couple(std::string_view text) {
  // Exactly two parts: "1,2" passes, while "1,2,3" and "1," (one part) throw.
  parse(text, ',');
  if (size() != 2) throw ConfigError();
}

void StringSelectVector::reset() {
  for (StringSelect &o : *this) o.selected = false;
}

// Case-insensitive and throwing, where indexof is exact and returns -1.
int StringSelectVector::case_indexof(std::string_view name) const {
  for (std::size_t i = 0; i < size(); ++i)
    if (equals_ci((*this)[i].name, name)) return static_cast<int>(i);
  throw ConfigError();
}

int StringSelectVector::indexof(std::string_view name) const {
  for (std::size_t i = 0; i < size(); ++i)
    if ((*this)[i].name == name) return static_cast<int>(i);
  return -1;
}

Ip6 Ip6::from(const in6_addr &a) {
  Ip6 v;
  // Network byte order: bytes 0 to 7 fill hi and bytes 8 to 15 fill lo, most significant first.
  for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | a.s6_addr[i];
  for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | a.s6_addr[i];
  return v;
}

namespace {

// The top of the IPv6 space, used as the high bound that an IPv4 prefix leaves in high6.
constexpr Ip6 IP6_MAX{~std::uint64_t{0}, ~std::uint64_t{0}};

// ::ffff:a.b.c.d
bool ip6_mapped(const Ip6 &a) { return a.hi == 0 && a.lo >> 32 == 0xffffu; }

// IPv6 text after optional white space, optionally in brackets; false when it is none.
bool parse_address6(std::string_view text, in6_addr *out) {
  text = skip_spaces(text);
  // Brackets are removed only as a pair around the whole text.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton reads up to a NUL: a longer or NUL-carrying text must not pass for a shorter one.
  char copy[INET6_ADDRSTRLEN];
  // INET6_ADDRSTRLEN counts the NUL, so the longest IPv6 text still fits with its terminator.
  if (text.empty() || text.size() >= sizeof copy || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return inet_pton(AF_INET6, copy, out) == 1;
}

// One address of an element; a mapped IPv6 address is its IPv4 address.
struct IpSide {
  // BOTH is only the default; parse_side always sets V4 or V6.
  IpRange::Family family = IpRange::Family::BOTH;
  std::uint32_t v4 = 0;
  Ip6 v6;
};

IpSide parse_side(std::string_view text) {
  // Text without a colon is read as dotted IPv4.
  if (text.find(':') == std::string_view::npos)
    return {IpRange::Family::V4, address_to_int(text), {}};
  in6_addr a;
  if (!parse_address6(text, &a)) throw ConfigError();
  const Ip6 v6 = Ip6::from(a);
  if (ip6_mapped(v6)) return {IpRange::Family::V4, static_cast<std::uint32_t>(v6.lo), {}};
  return {IpRange::Family::V6, 0, v6};
}

// Mask of the first `bits` bits of a 64-bit half, bits 0..64.
std::uint64_t high_bits(unsigned bits) { return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits); }

}  // namespace

// A prefix in CIDR form: low clears the host bits and high sets them.
void IpRange::set_prefix(std::string_view address, std::string_view length) {
  std::uint64_t bits = 0;
  if (address.find(':') == std::string_view::npos) {
    if (!parse_decimal(length, 32, &bits)) throw ConfigError();
    family = Family::V4;
    const auto mask = static_cast<std::uint32_t>(high_bits(static_cast<unsigned>(bits)) >> 32);
    low = address_to_int(address) & mask;
    high = low | ~mask;
    return;
  }
  in6_addr a;
  if (!parse_address6(address, &a) || !parse_decimal(length, 128, &bits)) throw ConfigError();
  const auto n = static_cast<unsigned>(bits);
  // The prefix is split over the two halves: /72 gives hi all ones and lo its top 8 bits, while
  // /32 gives hi its top 32 bits and lo none.
  const Ip6 mask{high_bits(n < 64 ? n : 64), high_bits(n > 64 ? n - 64 : 0)};
  const Ip6 v6 = Ip6::from(a);
  low6 = {v6.hi & mask.hi, v6.lo & mask.lo};
  high6 = {low6.hi | ~mask.hi, low6.lo | ~mask.lo};
  family = Family::V6;
  if (ip6_mapped(low6) && ip6_mapped(high6)) {
    // Within ::ffff:0:0/96: the IPv4 prefix it names.
    family = Family::V4;
    low = static_cast<std::uint32_t>(low6.lo);
    high = static_cast<std::uint32_t>(high6.lo);
    low6 = {};
    high6 = IP6_MAX;
  }
}

// Accepted forms are empty text or "-" for every address, a single address, a prefix "a/n", and
// "a-b", "a-" or "-b". The text members keep what was given, or the family's extremes for an open
// end.
IpRange::IpRange(std::string_view element) {
  const std::size_t dash = element.find('-');
  if (dash == std::string_view::npos && element.empty()) {
    low_text = "0.0.0.0";
    high_text = "255.255.255.255";
    return;  // every address of both families
  }
  if (dash == std::string_view::npos) {
    low_text = high_text = element;
    const std::size_t slash = element.find('/');
    if (slash != std::string_view::npos) {
      set_prefix(element.substr(0, slash), element.substr(slash + 1));
      return;
    }
    const IpSide a = parse_side(element);
    family = a.family;
    // A single address is a range of one.
    low = high = a.v4;
    low6 = high6 = a.v6;
    return;
  }
  const std::string_view low_part = element.substr(0, dash);
  const std::string_view high_part = element.substr(dash + 1);
  if (low_part.empty() && high_part.empty()) {
    low_text = "0.0.0.0";
    high_text = "255.255.255.255";
    return;  // "-": every address of both families
  }
  const bool has_low = !low_part.empty();
  const bool has_high = !high_part.empty();
  const IpSide a = has_low ? parse_side(low_part) : IpSide{};
  const IpSide b = has_high ? parse_side(high_part) : IpSide{};
  // Both ends must be of one family; a mapped IPv6 end counts as IPv4.
  if (has_low && has_high && a.family != b.family) throw ConfigError();
  family = has_low ? a.family : b.family;
  const bool v4 = family == Family::V4;
  low_text = has_low ? std::string(low_part) : v4 ? "0.0.0.0" : "::";
  high_text = has_high ? std::string(high_part)
              : v4     ? "255.255.255.255"
                       : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // An open end leaves its bound at the member's default; only its text names the extreme.
  if (v4) {
    if (has_low) low = a.v4;
    if (has_high) high = b.v4;
  } else {
    if (has_low) low6 = a.v6;
    if (has_high) high6 = b.v6;
  }
}

// A mapped address is tested as IPv4; any other address is tested only against a range that is not
// IPv4-only.
bool IpRange::has(const in6_addr &address) const {
  const Ip6 a = Ip6::from(address);
  if (ip6_mapped(a)) return has(static_cast<std::uint32_t>(a.lo));
  return family != Family::V4 && low6 <= a && a <= high6;
}

// Unreadable text is not in the range: it answers false instead of throwing.
bool IpRange::has(std::string_view address_text) const {
  if (address_text.find(':') != std::string_view::npos) {
    in6_addr a;
    return parse_address6(address_text, &a) && has(a);
  }
  try {
    return has(address_to_int(address_text));
  } catch (const ConfigError &) {
    return false;
  }
}

// Splits the list into bound pairs per family, with a BOTH range going into both v4_ and v6_, so
// that a lookup scans only the pairs of the address's family.
IpRangeList::IpRangeList(std::string_view text) : text_(text) {
  for (const std::string &element : StringList(text, ',')) {
    const IpRange &r = ranges_.emplace_back(element);
    if (r.family != IpRange::Family::V6) v4_.emplace_back(r.low, r.high);
    if (r.family != IpRange::Family::V4) v6_.emplace_back(r.low6, r.high6);
  }
}

bool IpRangeList::has(const in6_addr &address) const {
  // An empty list admits every address.
  if (ranges_.empty()) return true;
  const Ip6 a = Ip6::from(address);
  // A mapped address is checked against the IPv4 pairs.
  if (ip6_mapped(a)) return has(static_cast<std::uint32_t>(a.lo));
  for (const auto &[lo, hi] : v6_)
    if (lo <= a && a <= hi) return true;
  return false;
}

bool IpRangeList::has(std::string_view address_text) const {
  if (ranges_.empty()) return true;
  if (address_text.find(':') != std::string_view::npos) {
    in6_addr a;
    return parse_address6(address_text, &a) && has(a);
  }
  try {
    return has(address_to_int(address_text));
  } catch (const ConfigError &) {
    return false;
  }
}

namespace {
int port_number(std::string_view text) {
  std::uint64_t value;
  // Ports run from 1 to 65535; 0, signs and white space throw.
  if (!parse_decimal(text, 65535, &value) || value == 0) throw ConfigError();
  return static_cast<int>(value);
}
}  // namespace

PortRange::PortRange(std::string_view element) {
  // Either a single port or "low-high"; the ends are read as given, without trimming.
  std::size_t dash = element.find('-');
  if (dash == std::string_view::npos) {
    low = high = port_number(element);
  } else {
    low = port_number(element.substr(0, dash));
    high = port_number(element.substr(dash + 1));
  }
}

PortRangeList::PortRangeList(std::string_view text) {
  for (const std::string &element : StringList(text, ',')) ranges_.emplace_back(element);
}

bool PortRangeList::has(int port) const {
  // An empty list admits every port.
  if (ranges_.empty()) return true;
  for (const PortRange &r : ranges_)
    if (r.has(port)) return true;
  return false;
}

// Decides whether a connection's profiles satisfy a rule's list. The first rule entry that names
// one of the connection's profiles decides: a plain name means a match and "!name" means no match.
// When no entry names one, the rule matches only if it holds a negated entry: rule {!guest}
// matches profiles {staff} but not {guest}, and rule {a} does not match {c}.
bool profile_find(const StringList &connection_profiles, const StringList &rule_profiles) {
  // An empty rule list matches any connection, even one with no profiles.
  if (rule_profiles.empty()) return true;
  // A connection without profiles matches no non-empty rule, negated or not.
  if (connection_profiles.empty()) return false;
  bool negated_seen = false;
  for (const std::string &entry : rule_profiles) {
    bool negated = !entry.empty() && entry.front() == '!';
    std::string_view name(entry);
    if (negated) {
      name.remove_prefix(1);
      negated_seen = true;
    }
    for (const std::string &p : connection_profiles)
      if (p == name) return !negated;
  }
  return negated_seen;
}

// ---- fields --------------------------------------------------------------------------

Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             const std::string &default_text, FieldType type_, bool optional_)
    : enabled(enabled_), name(std::move(name_)), type(type_), comment(std::move(comment_)),
      desc(std::move(desc_)), optional(optional_), text(default_text) {
  // Converts the schema default for the types that need it; text types get a display width of 80
  // and select types 0.
  switch (type) {
    case FT_INT: int_value = string_to_int(text); break;
    case FT_UINT: uint_value = string_to_uint(text); break;
    // The default is read case-insensitively, unlike in parse below.
    case FT_BOOL: int_value = equals_ci(text, "true") ? 1 : 0; break;
    case FT_STRING:
    case FT_STRING_LIST:
    case FT_IP_RANGE_LIST:
    case FT_PORT_RANGE_LIST: width = 80; break;
    case FT_INT_RANGE: {
      // For an INT_RANGE, the default text "min,max" gives the bounds that parse and read enforce,
      // not a value.
      Couple bounds(text);
      min = string_to_int(bounds.first());
      max = string_to_int(bounds.second());
      break;
    }
    case FT_FILE_SIZE: uint_value = string_to_filesize(text); break;
    case FT_LONG_FILE_SIZE: long_value = string_to_longfilesize(text); break;
    case FT_STRING_SELECT_ONE:
    case FT_STRING_SELECT_MANY:
    case FT_STRING_RANGE: width = 0; break;
    default: break;
  }
}

// Select constructor: options and options2 start as the same list, and options2 serves only the
// second name of a STRING_RANGE.
Field::Field(bool enabled_, std::string name_, std::string comment_, std::string desc_,
             const StringSelectVector &options_, FieldType type_, bool optional_)
    : enabled(enabled_), name(std::move(name_)), type(type_), comment(std::move(comment_)),
      desc(std::move(desc_)), width(0), optional(optional_), options(options_),
      options2(options_) {}

void Field::parse(const std::string &value) {
  // text is set before converting, so error_message shows the value that failed.
  text = value;
  switch (type) {
    case FT_INT: int_value = string_to_int(value); break;
    case FT_UINT: uint_value = string_to_uint(value); break;
    case FT_FILE_SIZE: uint_value = string_to_filesize(value); break;
    case FT_LONG_FILE_SIZE: long_value = string_to_longfilesize(value); break;
    case FT_DOUBLE: double_value = string_to_double(value); break;
    case FT_BOOL:
      // Only these four spellings are accepted; "True" throws.
      if (value == "true" || value == "TRUE") int_value = 1;
      else if (value == "false" || value == "FALSE") int_value = 0;
      else throw ConfigError();
      break;
    case FT_STRING_SELECT_ONE: {
      int chosen = -1;
      for (std::size_t k = 0; k < options.size(); ++k) {
        // Every option's flag is recomputed. An unknown name leaves all of them cleared and
        // int_value as it was.
        options[k].selected = options[k].name == value;
        if (options[k].selected && chosen < 0) chosen = static_cast<int>(k);
      }
      if (chosen >= 0) int_value = chosen;
      break;
    }
    case FT_STRING_SELECT_MANY: {
      string_list.parse(value, ',');
      unsigned bits = 0;
      options.reset();
      for (std::size_t k = 0; k < options.size(); ++k) {
        if (!string_list.has(options[k].name)) continue;
        options[k].selected = true;
        // Bit k marks option k: with options a,b,c, the value "c,a" gives 0b101 = 5. An option
        // past index 31 is still selected but has no bit.
        if (k < SELECT_MANY_BITS) bits |= 1u << k;
      }
      int_value = static_cast<int>(bits);
      break;
    }
    case FT_STRING_LIST: string_list.parse(value, ','); break;
    case FT_IP_RANGE_LIST: ip_ranges = IpRangeList(value); break;
    case FT_PORT_RANGE_LIST: port_ranges = PortRangeList(value); break;
    case FT_STRING_RANGE: {
      Couple pair(value);
      // Both names are looked up before anything is reset, so an unknown name throws with the
      // previous choice intact.
      int first = options.case_indexof(pair.first());
      int second = options2.case_indexof(pair.second());
      options.reset();
      options2.reset();
      options[first].selected = true;
      options2[second].selected = true;
      int_value = first;
      int_value2 = second;
      break;
    }
    case FT_INT_RANGE: {
      Couple pair(value);
      int first = string_to_int(pair.first());
      int second = string_to_int(pair.second());
      // Both ends must lie within the schema's bounds: with bounds 0,23, "8,17" passes and "8,24"
      // throws. The values change only after the check.
      if (first < min || first > max || second < min || second > max) throw ConfigError();
      int_value = first;
      int_value2 = second;
      break;
    }
    default: break;  // STRING, MULTILINE_STRING: the text is the value
  }
}

// Returns SKIPPED for a disabled field or when the active flag cannot be read, INACTIVE for an
// optional field that is switched off (its raw text is kept unparsed), BAD when the value does not
// convert, and LOADED otherwise.
FieldLoad Field::load(const XmlElement &element, std::string *error) {
  if (!enabled) return FieldLoad::SKIPPED;
  std::string value = element.string_read(name);
  if (optional) {
    bool on;
    try {
      on = element.check_active(name);
    } catch (const ConfigError &) {
      return FieldLoad::SKIPPED;
    }
    active = on;
    if (!on) {
      text = value;
      return FieldLoad::INACTIVE;
    }
  }
  try {
    parse(value);
  } catch (const ConfigError &) {
    // error may be null; the message uses text, which parse has already set.
    if (error) *error = error_message(element);
    return FieldLoad::BAD;
  }
  return FieldLoad::LOADED;
}

void Field::load(const XmlElement &element) {
  // This form treats BAD as fatal through error_log.
  if (load(element, nullptr) == FieldLoad::BAD) error_log(element);
}

std::string Field::error_message(const XmlElement &element) const {
  return "flawed XML file, section " + element.section_get() + ", element " +
         element.element_get() + ": " + name + " must be " + nature() +
         ", but it is given value " + text;
}

void Field::error_log(const XmlElement &element) const {
  putlog(LOG_ERROR, "%s", error_message(element).c_str());
  fatal_assertion(MODULE, __LINE__, "error_log");
}

// Takes the field's values from a posted form. Keys derive from the index: field 3 reads F3, with
// F3_active for the optional check box, F3_2 for a second value, and F3_<option> for each
// SELECT_MANY option.
void Field::read(const FormValues &form, int index) {
  if (!enabled) return;
  const std::string key = "F" + std::to_string(index);
  if (optional) {
    active = form(key + "_active") == "on";
    // An inactive field keeps its previous values.
    if (!active) return;
  }
  const std::string v = form(key);
  switch (type) {
    case FT_INT:
    case FT_UINT:
    case FT_FILE_SIZE:
    case FT_LONG_FILE_SIZE:
    case FT_DOUBLE:
    case FT_STRING_LIST:
    case FT_IP_RANGE_LIST:
    case FT_PORT_RANGE_LIST:
    case FT_STRING:
      // These types share parse with the file loader, so both accept one syntax; a ConfigError
      // goes up to FieldVector::read.
      parse(v);
      break;
    case FT_BOOL:
      text = v;
      // Anything but "true" is false, and nothing throws.
      int_value = v == "true" ? 1 : 0;
      break;
    case FT_MULTILINE_STRING:
      string_list.clear();
      text = v;
      break;
    case FT_STRING_SELECT_ONE: {
      text = v;
      options.reset();
      // An unknown value leaves every option cleared and int_value unchanged, though text holds
      // the value.
      int k = options.indexof(v);
      if (k >= 0) {
        options[k].selected = true;
        int_value = k;
      }
      break;
    }
    case FT_STRING_SELECT_MANY: {
      text.clear();
      string_list.clear();
      options.reset();
      unsigned bits = 0;
      for (std::size_t k = 0; k < options.size(); ++k) {
        // Each option has its own check box, which sends "on" when ticked.
        if (form(key + "_" + options[k].name) != "on") continue;
        options[k].selected = true;
        if (k < SELECT_MANY_BITS) bits |= 1u << k;
        string_list.push_back(options[k].name);
      }
      int_value = static_cast<int>(bits);
      // text is rebuilt in option order: ticked boxes a and c give "a,c".
      text = string_list.join(',');
      break;
    }
    case FT_STRING_RANGE: {
      options.reset();
      options2.reset();
      const std::string v2 = form(key + "_2");
      text = v + "," + v2;
      // Unlike parse, names match exactly, and an unknown name throws nothing.
      if (int k = options.indexof(v); k >= 0) {
        options[k].selected = true;
        int_value = k;
      }
      if (int k = options2.indexof(v2); k >= 0) {
        options2[k].selected = true;
        int_value2 = k;
      }
      break;
    }
    case FT_INT_RANGE: {
      text = v;
      int first = string_to_int(v);
      // Each end must lie within the bounds taken from the schema default; the first end is stored
      // before the second is read.
      if (first < min || first > max) throw ConfigError();
      int_value = first;
      const std::string v2 = form(key + "_2");
      text = v + "," + v2;
      int second = string_to_int(v2);
      if (second < min || second > max) throw ConfigError();
      int_value2 = second;
      break;
    }
    default: break;
  }
}

void Field::save(tinyxml2::XMLElement *parent) const {
  XMLElement *e = parent->GetDocument()->NewElement(name.c_str());
  // Optional fields carry their active flag, and an inactive field still saves its text.
  if (optional) e->SetAttribute("active", active ? "true" : "false");
  e->SetText(text.c_str());
  parent->InsertEndChild(e);
}

std::string Field::possible_values() const {
  std::string out;
  for (std::size_t k = 0; k < options.size(); ++k) {
    if (k) out.push_back(',');
    out += options[k].name;
  }
  return out;
}

std::string Field::nature() const {
  switch (type) {
    case FT_INT: return "an integer";
    case FT_UINT: return "a positive integer";
    case FT_BOOL: return "true or false";
    case FT_STRING: return "a string";
    case FT_STRING_SELECT_ONE: return "a string among these values : " + possible_values();
    case FT_STRING_SELECT_MANY: return "a list of strings among these values : " + possible_values();
    case FT_STRING_LIST: return "a string list";
    case FT_IP_RANGE_LIST: return "an IP range list (see manual)";
    case FT_PORT_RANGE_LIST: return "a port range list (see manual)";
    case FT_STRING_RANGE: return "a couple of strings among these values : " + possible_values();
    case FT_INT_RANGE: {
      char buffer[INT_RANGE_NATURE_MAX];
      std::snprintf(buffer, sizeof buffer, "a couple of integers between %d and %d inclusive", min,
                    max);
      return buffer;
    }
    case FT_FILE_SIZE:
    case FT_LONG_FILE_SIZE: return "a file size (for example 120, 10K, 1M)";
    case FT_MULTILINE_STRING: return "a multi-line string";
    case FT_DOUBLE: return "a floating point number";
    default: return "";
  }
}

void FieldVector::load(const XmlElement &element) {
  // Any BAD field ends the program through Field::load.
  for (Field &f : *this) f.load(element);
}

// Reads every field, even after a failure, collecting one message per bad field with its display
// label and the expected form.
StringList FieldVector::read(const FormValues &form) {
  StringList errors;
  for (std::size_t k = 0; k < size(); ++k) {
    Field &f = (*this)[k];
    try {
      f.read(form, static_cast<int>(k));
    } catch (const ConfigError &) {
      errors.push_back(f.comment + " must be " + f.nature());
    }
  }
  return errors;
}

void FieldVector::save(tinyxml2::XMLElement *parent) const {
  for (const Field &f : *this) f.save(parent);
}

// ---- items ---------------------------------------------------------------------------

std::atomic<int> Item::count{0};

// Each new item takes the next id from the process-wide counter and a copy of its subsection's
// template fields.
Item::Item(const Subsection &owner)
    : id(count.fetch_add(1)), section(owner.section), subsection(owner.name),
      fields(owner.fields) {}

// A null element leaves the template defaults.
Item::Item(const Subsection &owner, const XmlElement *element) : Item(owner) {
  if (element) fields.load(*element);
}

// A copy gets its own id, so ids stay unique for the Edit, Delete and Clone links.
Item::Item(const Item &other)
    : id(count.fetch_add(1)), section(other.section), subsection(other.subsection),
      fields(other.fields) {}

Item &Item::operator=(const Item &other) {
  if (this != &other) {
    // Assignment also takes a fresh id instead of the source's.
    id = count.fetch_add(1);
    section = other.section;
    subsection = other.subsection;
    fields = other.fields;
  }
  return *this;
}

bool Item::load(const XmlElement &element, std::string *error) {
  // Stops at the first BAD field; fields before it have already changed.
  for (Field &f : fields)
    if (f.load(element, error) == FieldLoad::BAD) return false;
  return true;
}

void Item::display(std::string *page, bool shift_links) const {
  std::string &o = *page;
  o += "<tr class=\"entrydialoghead\"><td>Option</td><td>Value</td></tr>\n";
  bool even = true;
  for (const Field &f : fields) {
    // Only enabled, non-empty and active fields are shown, in rows of alternating class.
    if (!f.enabled || f.text.empty() || (f.optional && !f.active)) continue;
    o += even ? "<tr class=\"entryfieldeven\">" : "<tr class=\"entryfieldodd\">";
    o += "<td width=\"20%\">" + string_to_html(f.comment) + "</td><td>" +
         string_to_html(f.text, HTML_NEWLINES) + "</td></tr>\n";
    even = !even;
  }
  // The section and subsection names are HTML-escaped into the link query.
  const std::string target = "config?section=" + string_to_html(section) +
                             "&amp;subsection=" + string_to_html(subsection);
  const std::string id_text = std::to_string(id);
  o += "<tr class=\"entrydialogfoot\"><td colspan=\"2\">";
  o += "<a href=\"" + target + "&amp;dialog=show&amp;id=" + id_text + "\">Edit</a> ";
  o += "<a href=\"" + target + "&amp;action=delete&amp;id=" + id_text + "\">Delete</a> ";
  o += "<a href=\"" + target + "&amp;action=clone&amp;id=" + id_text + "\">Clone</a>";
  if (shift_links) {
    for (const char *direction : {"up", "down", "top", "bottom"}) {
      std::string label = direction;
      // Capitalises the label: "up" becomes "Up".
      label[0] = static_cast<char>(label[0] - 'a' + 'A');
      o += " <a href=\"" + target + "&amp;action=shift&amp;direction=" + direction +
           "&amp;id=" + id_text + "\">" + label + "</a>";
    }
  }
  o += "</td></tr>\n";
}

bool Item::match(const TextMatch &name_pattern, const TextMatch &value_pattern) const {
  for (const Field &f : fields) {
    // True when one field satisfies both patterns at once; a pattern that tests false places no
    // condition.
    if ((!name_pattern || name_pattern(f.name)) && (!value_pattern || value_pattern(f.text)))
      return true;
  }
  return false;
}

// ---- sections ------------------------------------------------------------------------

std::map<std::string, Section *> Section::map;

Section::RwLock::RwLock() {
  // A lock that cannot be created is treated as fatal.
  if (pthread_rwlock_init(&lock_, nullptr) != 0) QM_FATAL(MODULE);
}
Section::RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }
// A failure here means this thread already holds the lock (EDEADLK): a broken invariant
// that would otherwise release someone else's lock later.
void Section::RwLock::lock_shared() {
  if (pthread_rwlock_rdlock(&lock_) != 0) QM_FATAL(MODULE);
}
void Section::RwLock::lock() {
  if (pthread_rwlock_wrlock(&lock_) != 0) QM_FATAL(MODULE);
}
void Section::RwLock::unlock() {
  if (pthread_rwlock_unlock(&lock_) != 0) QM_FATAL(MODULE);
}

// Sections take a read-write lock unless they ask for LOCK_MUTEX.
Section::Section(const SectionSpec &spec) : Section(spec, LOCK_RWLOCK) {}

Section::Section(const SectionSpec &spec, LockKind lock_kind_)
    : name(spec.name), lock_kind(lock_kind_) {
  // The section is registered by name before the schema is read; a later Section with the same
  // name replaces the entry.
  map[name] = this;
  putlog(LOG_DEBUG, "Validating Section: %s", name.c_str());
  // Schema problems and a mismatch with spec both end in fatal errors during construction.
  build_from_schema();
  check_spec(spec);
}

Section::~Section() {
  auto it = map.find(name);
  // Only its own entry is removed, so a Section that replaced it stays registered.
  if (it != map.end() && it->second == this) map.erase(it);
}

void Section::update() {}

// Reads the section's element under SCHEMA_ROOT of sectionxml: comment and desc, the option lists,
// the required global fields, optional templates, and then each subsection, which copies the
// fields of the template it names.
void Section::build_from_schema() {
  const std::string where = "section " + name;
  const XMLElement *root = sectionxml ? sectionxml->FirstChildElement(SCHEMA_ROOT) : nullptr;
  if (!root) schema_fatal(__LINE__, "Section", where, "missing root element section");
  const XMLElement *element = root->FirstChildElement(name.c_str());
  if (!element) schema_fatal(__LINE__, "Section", where, "missing element for the section");

  comment = required_text(element, "comment", where, "Section");
  desc = required_text(element, "desc", where, "Section");
  OptionLists selects = parse_selects(element->FirstChildElement("select"), where);

  const XMLElement *global = element->FirstChildElement("global");
  if (!global) schema_fatal(__LINE__, "Section", where, "missing element global");
  globals = parse(global, selects, where + ", global");

  std::map<std::string, FieldVector> templates;
  if (const XMLElement *t = element->FirstChildElement("template")) {
    for (const XMLElement *e = t->FirstChildElement(); e; e = e->NextSiblingElement())
      templates[e->Name()] = parse(e, selects, where + ", template " + e->Name());
  }

  if (const XMLElement *s = element->FirstChildElement("subsection")) {
    for (const XMLElement *e = s->FirstChildElement(); e; e = e->NextSiblingElement()) {
      const std::string at = where + ", subsection " + e->Name();
      Subsection sub;
      sub.section = name;
      sub.name = e->Name();
      sub.comment = required_text(e, "comment", at, "Section");
      std::string template_name = required_text(e, "template", at, "Section");
      sub.desc = required_text(e, "desc", at, "Section");
      std::string flag;
      sub.enabled = !optional_text(e, "enabled", at, "Section", &flag) || equals_ci(flag, "true");
      // An unknown template name leaves the subsection without fields, which check_spec then
      // reports when the program expects any.
      if (auto it = templates.find(template_name); it != templates.end()) sub.fields = it->second;
      subsections.push_back(std::move(sub));
    }
  }
}

// The schema must declare exactly what the program reads: the global fields, then the subsections
// by count and by name in order, each with its fields.
void Section::check_spec(const SectionSpec &spec) const {
  check_fields(name, "global", globals, spec.global, __LINE__);
  if (subsections.size() != spec.subsections.size()) {
    putlog(LOG_ERROR,
           "Error in section.xml, section %s: %zu subsections declared, the program reads %zu",
           name.c_str(), subsections.size(), spec.subsections.size());
    fatal_assertion(MODULE, __LINE__, "Section");
  }
  for (std::size_t s = 0; s < subsections.size(); ++s) {
    if (subsections[s].name != spec.subsections[s].name) {
      putlog(LOG_ERROR,
             "Error in section.xml, section %s: subsection %zu is %s, the program reads %s",
             name.c_str(), s, subsections[s].name.c_str(), spec.subsections[s].name);
      fatal_assertion(MODULE, __LINE__, "Section");
    }
    check_fields(name, "subsection " + subsections[s].name, subsections[s].fields,
                 spec.subsections[s].fields, __LINE__);
  }
}

void Section::read_lock() const {
  // With LOCK_MUTEX, readers and writers take the same mutex, so readers exclude each other.
  if (lock_kind == LOCK_MUTEX) mutex.lock();
  else lock.lock_shared();
}

void Section::write_lock() const {
  if (lock_kind == LOCK_MUTEX) mutex.lock();
  else lock.lock();
}

void Section::unlock() const {
  if (lock_kind == LOCK_MUTEX) mutex.unlock();
  else lock.unlock();
}

// Condition waits need the std::mutex, so calling them on a read-write section is fatal.
void Section::require_mutex(const char *function) const {
  if (lock_kind != LOCK_MUTEX) {
    putlog(LOG_ERROR, "section %s: %s needs a mutex section", name.c_str(), function);
    fatal_assertion(MODULE, __LINE__, function);
  }
}

void Section::mutex_lock() const {
  require_mutex("mutex_lock");
  mutex.lock();
}

void Section::cond_wait(std::condition_variable &cond) const {
  require_mutex("cond_wait");
  // Adopts the mutex that the caller locked with mutex_lock; release after the wait hands it back
  // still locked instead of unlocking it at scope end.
  std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
  cond.wait(held);
  held.release();
}

bool Section::cond_timedwait(std::condition_variable &cond,
                             std::chrono::system_clock::time_point deadline) const {
  require_mutex("cond_timedwait");
  std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
  // A spurious wakeup also reports true, so callers recheck their condition.
  bool woken = cond.wait_until(held, deadline) == std::cv_status::no_timeout;
  held.release();
  return woken;
}

// The same wait against the steady clock, which changes to the system clock do not move.
bool Section::cond_timedwait(std::condition_variable &cond,
                             std::chrono::steady_clock::time_point deadline) const {
  require_mutex("cond_timedwait");
  std::unique_lock<std::mutex> held(mutex, std::adopt_lock);
  bool woken = cond.wait_until(held, deadline) == std::cv_status::no_timeout;
  held.release();
  return woken;
}

Subsection *Section::subsection_get(std::string_view sub) {
  for (Subsection &s : subsections)
    if (s.name == sub) return &s;
  return nullptr;
}

// A linear search over every subsection's items; an unknown id throws ConfigError, and item_get
// passes that on.
Section::ItemPosition Section::item_iterator_get(int id) {
  for (Subsection &s : subsections)
    for (auto it = s.items.begin(); it != s.items.end(); ++it)
      if (it->id == id) return {&s, it};
  throw ConfigError();
}

Item &Section::item_get(int id) { return *item_iterator_get(id).item; }

Section *section_find(const std::string &name) {
  // nullptr for a name that no live Section registered.
  auto it = Section::map.find(name);
  return it == Section::map.end() ? nullptr : it->second;
}
