// The template expander of the proxy's pages. Raw mode expands the input as a template.
// Built mode makes a template of literal text, "@@" and references to variables whose values
// come from the input, next to the page it must give: expansion must give exactly that page,
// values HTML-escaped when asked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/filebuf.h"
#include "core/misc.h"
#include "fuzz_util.h"
#include "http/templates.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  const bool html = mode & 2;
  TemplateVariables variables{{"URL", "http://example.com/<a>"}, {"HOST", "example.com"}};

  if (!(mode & 1)) {
    const std::string_view text = in.rest();
    Filebuf page;
    page.Add(text);
    variables_parse(variables, page, html);
    for (const auto &[name, value] : variables)
      if (name != "URL" && name != "HOST") FUZZ_CHECK(value.empty(), "an unknown name is entered empty");
    if (text.find('@') == std::string_view::npos) FUZZ_CHECK(page.view() == text, "no reference, no change");
    return 0;
  }

  const std::string names[] = {"A", "B1", "LONG_NAME_OF_A_VARIABLE", "x-y"};
  for (const std::string &name : names) variables[name] = std::string(in.until_nul());
  std::string text, expected;
  while (!in.empty()) {
    switch (in.byte() % 3) {
      case 0: {
        std::string literal(in.take(1 + in.byte() % 32));
        for (char &c : literal)
          if (c == '@') c = '.';
        text += literal;
        expected += literal;
        break;
      }
      case 1:
        text += "@@";
        expected += '@';
        break;
      default: {
        const std::string &name = names[in.byte() % 4];
        text += "@" + name + "@";
        if (html) html_escape_append(expected, variables[name]);
        else expected += variables[name];
        break;
      }
    }
  }
  Filebuf page;
  page.Add(text);
  variables_parse(variables, page, html);
  FUZZ_CHECK(page.view() == expected, "expansion gives the page built with the template");
  return 0;
}
