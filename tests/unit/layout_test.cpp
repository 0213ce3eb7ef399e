// Holds the source tree to the layer order of src/README.md: every folder of src/ is listed
// there, and every `#include "..."` of a module names a folder that is its own or comes before
// it in the list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The QM_SOURCE_DIR environment variable wins when it is set and not empty; otherwise the
// QM_SOURCE_DIR macro fixed at build time is used. This lets the checks run against another tree
// without rebuilding.
std::string source_dir() {
  const char *env = std::getenv("QM_SOURCE_DIR");
  return env != nullptr && *env != '\0' ? env : QM_SOURCE_DIR;
}

// A path that cannot be opened reads as an empty string rather than an error. A missing README
// therefore shows up as the empty layer list the tests assert against.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folders of the README's list ("- `name/`: what lives there"), lowest first.
std::vector<std::string> layers_of(const std::string &readme) {
  // A layer line must start at column one with "- `", a lower-case folder name of letters only,
  // then "/`: ". Indented items and other list lines are skipped.
  static const std::regex line(R"(^- `([a-z]+)/`: )");
  std::vector<std::string> layers;
  std::istringstream in(readme);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) layers.push_back(m[1]);
  }
  return layers;
}

// Problems of one file of folder `folder`, as "path:line: what", for every project include
// that has no folder, names a folder that is not a layer, or names a later layer.
std::vector<std::string> include_problems(const std::vector<std::string> &layers,
                                          const std::string &folder, const std::string &path,
                                          const std::string &text) {
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]*)")re");
  std::map<std::string, std::size_t> rank;
  // Position in the README list is the rank: a lower number is a lower layer.
  for (std::size_t i = 0; i < layers.size(); ++i) rank[layers[i]] = i;
  std::vector<std::string> problems;
  std::istringstream in(text);
  int number = 0;
  for (std::string l; std::getline(in, l);) {
    ++number;
    std::smatch m;
    // Only quoted includes are checked; angle-bracket includes never match the pattern.
    if (!std::regex_search(l, m, include)) continue;
    const std::string target = m[1];
    // Lines are numbered from 1, as in "net/x.cpp:3:".
    const std::string where = path + ":" + std::to_string(number) + ": ";
    // The folder is the text before the first slash, so "http/a/b.h" counts as folder http.
    const std::size_t slash = target.find('/');
    if (slash == std::string::npos) {
      problems.push_back(where + "\"" + target + "\" names no folder");
      continue;
    }
    const std::string to = target.substr(0, slash);
    if (!rank.count(to)) {
      problems.push_back(where + "\"" + target + "\" is in no layer of src/README.md");
    } else if (rank.count(folder) && rank[to] > rank[folder]) {
      problems.push_back(where + "\"" + target + "\" goes up: " + to + "/ comes after " +
                         folder + "/");
    }
  }
  return problems;
}

// Layers core, net and http, in that order. Each case gives the including file's folder, its text
// and the exact messages expected.
TEST(LayoutTest, IncludeCheckFindsEveryWrongInclude) {
  const std::vector<std::string> layers = {"core", "net", "http"};
  struct Case {
    const char *what;
    const char *folder;
    const char *text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"own folder and lower folders", "http",
       "#include \"http/header.h\"\n#include \"net/socket.h\"\n#include \"core/log.h\"\n", {}},
      {"system headers are not checked", "core", "#include <string>\n#include <sys/socket.h>\n",
       {}},
      {"a later folder", "net", "#include <string>\n\n#include \"http/header.h\"\n",
       {"net/x.cpp:3: \"http/header.h\" goes up: http/ comes after net/"}},
      {"indented and spaced directives", "core", "  #  include \"net/socket.h\"\n",
       {"core/x.cpp:1: \"net/socket.h\" goes up: net/ comes after core/"}},
      {"no folder", "net", "#include \"socket.h\"\n",
       {"net/x.cpp:1: \"socket.h\" names no folder"}},
      {"a folder outside the list", "net", "#include \"misc/socket.h\"\n",
       {"net/x.cpp:1: \"misc/socket.h\" is in no layer of src/README.md"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(include_problems(layers, c.folder, std::string(c.folder) + "/x.cpp", c.text),
              c.problems);
  }
}

TEST(LayoutTest, LayerListIsReadInOrder) {
  EXPECT_THAT(layers_of("# Layers\n- `core/`: basics\nText\n- `net/`: sockets\n"
                        "- not a layer\n  - `http/`: indented, not a layer line\n"),
              ElementsAre("core", "net"));
}

// Both lists are sorted before comparing, so only membership matters here; the order is checked by
// the include test. Only direct subfolders of src/ count.
TEST(LayoutTest, EveryFolderOfTheSourceTreeIsALayer) {
  const fs::path src = fs::path(source_dir()) / "src";
  const std::vector<std::string> layers = layers_of(read_file(src / "README.md"));
  ASSERT_FALSE(layers.empty()) << "src/README.md lists no layers";
  std::vector<std::string> folders;
  for (const fs::directory_entry &e : fs::directory_iterator(src))
    if (e.is_directory()) folders.push_back(e.path().filename().string());
  std::vector<std::string> listed = layers;
  std::sort(folders.begin(), folders.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(folders, listed) << "the folders of src/ and the layers of src/README.md differ";
}

TEST(LayoutTest, IncludesOnlyGoDown) {
  const fs::path src = fs::path(source_dir()) / "src";
  const std::vector<std::string> layers = layers_of(read_file(src / "README.md"));
  ASSERT_FALSE(layers.empty()) << "src/README.md lists no layers";
  std::vector<std::string> problems;
  int files = 0;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(src)) {
    const fs::path rel = e.path().lexically_relative(src);
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    // The entry point and the link check at the top of src/ may use every layer.
    if (std::distance(rel.begin(), rel.end()) < 2) continue;
    ++files;
    // The first component of the path below src/ is the folder whose rank the file takes.
    const std::vector<std::string> found = include_problems(
        layers, rel.begin()->string(), "src/" + rel.string(), read_file(e.path()));
    problems.insert(problems.end(), found.begin(), found.end());
  }
  // A tree where no .h or .cpp file was found would otherwise pass with no problems.
  EXPECT_GT(files, 0);
  EXPECT_THAT(problems, IsEmpty());
}

}  // namespace
