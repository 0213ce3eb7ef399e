// Configuration documents: the loader over the test schema (a section with a field of every
// type and one with a subsection of items). A document that loads is saved and loaded again:
// the second load must succeed and give every field the same value.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/section.h"
#include "config/xml.h"
#include "fuzz_util.h"

namespace {

enum AlphaGlobal : int {
  ALPHA_SWITCH, ALPHA_COUNT, ALPHA_LIMIT, ALPHA_LABEL, ALPHA_MODE, ALPHA_PROTOCOLS, ALPHA_HOSTS,
  ALPHA_CLIENTS, ALPHA_PORTS, ALPHA_SPAN, ALPHA_WINDOW, ALPHA_SIZE, ALPHA_NOTES, ALPHA_QUOTA,
  ALPHA_RATIO, ALPHA_PROXY, ALPHA_SECRET,
};
constexpr FieldSpec ALPHA_GLOBALS[] = {
    {"switch", FT_BOOL}, {"count", FT_INT}, {"limit", FT_UINT}, {"label", FT_STRING},
    {"mode", FT_STRING_SELECT_ONE}, {"protocols", FT_STRING_SELECT_MANY},
    {"hosts", FT_STRING_LIST}, {"clients", FT_IP_RANGE_LIST}, {"ports", FT_PORT_RANGE_LIST},
    {"span", FT_STRING_RANGE}, {"window", FT_INT_RANGE}, {"size", FT_FILE_SIZE},
    {"notes", FT_MULTILINE_STRING}, {"quota", FT_LONG_FILE_SIZE}, {"ratio", FT_DOUBLE},
    {"proxy", FT_STRING}, {"secret", FT_STRING}};
constexpr FieldSpec RULE_FIELDS[] = {
    {"enabled", FT_BOOL}, {"comment", FT_STRING}, {"host", FT_STRING}, {"port", FT_UINT}};
constexpr SubsectionSpec ALPHA_SUBSECTIONS[] = {{"rule", RULE_FIELDS}, {"hidden", RULE_FIELDS}};
constexpr SectionSpec ALPHA_SPEC = {"alpha", ALPHA_GLOBALS, ALPHA_SUBSECTIONS};
constexpr FieldSpec BETA_GLOBALS[] = {{"on", FT_BOOL}};
constexpr FieldSpec ENTRY_FIELDS[] = {{"name", FT_STRING}, {"port", FT_UINT}};
constexpr SubsectionSpec BETA_SUBSECTIONS[] = {{"entry", ENTRY_FIELDS}};
constexpr SectionSpec BETA_SPEC = {"beta", BETA_GLOBALS, BETA_SUBSECTIONS};

class PlainSection : public Section {
 public:
  using Section::Section;
  void update() override {}
};

// Never destroyed: Section::map, which they leave on destruction, may already be gone at exit.
PlainSection *alpha = nullptr, *beta = nullptr;
std::string input_path, saved_path;

std::string describe(const FieldVector &fields) {
  std::ostringstream out;
  for (const Field &f : fields)
    out << f.name << "=" << f.text << "|" << f.active << "|" << f.int_value << "|" << f.int_value2
        << "|" << f.uint_value << "|" << f.long_value << "|" << f.double_value << "|"
        << f.string_list.join(';') << "|" << f.ip_ranges.ranges().size() << "|"
        << f.port_ranges.ranges().size() << "\n";
  return out.str();
}

// Every value both sections hold.
std::string describe() {
  std::string out;
  for (const Section *section : {static_cast<Section *>(alpha), static_cast<Section *>(beta)}) {
    SectionReadLock held(*section);
    out += describe(section->globals);
    for (const Subsection &sub : section->subsections)
      for (const Item &item : sub.items) out += "[" + sub.name + "]\n" + describe(item.fields);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  std::string error;
  if (!schema_load(std::string(QM_SOURCE_DIR) + "/tests/unit/fixtures/config/schema.xml", &error)) {
    std::fprintf(stderr, "schema: %s\n", error.c_str());
    std::abort();
  }
  alpha = new PlainSection(ALPHA_SPEC);
  beta = new PlainSection(BETA_SPEC);
  // Every field from a document first: the test schema's default "True" is a schema
  // spelling that a document may not use, so a section still holding it would not save to
  // a loadable document.
  if (config_load(1, std::string(QM_SOURCE_DIR) + "/tests/unit/fixtures/config/document.xml") != 1)
    std::abort();
  // In memory: a save flushes and syncs its file.
  const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  input_path = dir + "/qm-fuzz-config-" + std::to_string(getpid()) + ".xml";
  saved_path = dir + "/qm-fuzz-config-" + std::to_string(getpid()) + "-saved.xml";
  std::atexit([] {
    unlink(input_path.c_str());
    unlink(saved_path.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  {
    std::ofstream out(input_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  if (config_load(1, input_path) != 1) return 0;
  const std::string loaded = describe();
  FUZZ_CHECK(config_save(saved_path), "a loaded document is saved");
  if (config_load(1, saved_path) != 1) {
    std::ifstream saved(saved_path);
    std::stringstream text;
    text << saved.rdbuf();
    std::fprintf(stderr, "saved document:\n%s\n", text.str().c_str());
    FUZZ_CHECK(false, "a saved document loads again");
  }
  const std::string reloaded = describe();
  if (reloaded != loaded) {
    std::fprintf(stderr, "loaded:\n%s\nreloaded:\n%s\n", loaded.c_str(), reloaded.c_str());
    FUZZ_CHECK(false, "a saved document gives the same values");
  }
  return 0;
}
