#include "http/registry.h"

#include <algorithm>

#include "core/log.h"

Processors processors;
Protocols protocols;
Hooks hooks;

namespace {

constexpr const char *MODULE = "src/registry";

template <typename Entry, typename Fn>
bool registered(const std::vector<Entry> &list, Fn function) {
  return std::any_of(list.begin(), list.end(),
                     [function](const Entry &e) { return e.function == function; });
}

template <typename Entry, typename Fn>
int remove_first(std::vector<Entry> &list, Fn function) {
  auto it = std::find_if(list.begin(), list.end(),
                         [function](const Entry &e) { return e.function == function; });
  if (it == list.end()) return 0;
  list.erase(it);
  return 1;
}

}  // namespace

int Processors::Add(ProcessorFn function, int kind, ProcessorActiveFn active) {
  QM_ASSERT(function != nullptr && kind >= 0 && kind < PROC_KIND_COUNT, MODULE);
  if (registered(list_, function)) return 0;
  list_.push_back({kind, function, active});
  index();
  return 1;
}

int Processors::Remove(ProcessorFn function) {
  const int removed = remove_first(list_, function);
  index();
  return removed;
}

void Processors::index() {
  for (std::vector<ProcessorFn> &entries : by_kind_) entries.clear();
  for (std::vector<ProcessorActiveFn> &tests : active_by_kind_) tests.clear();
  for (const Processor &p : list_) {
    by_kind_[static_cast<std::size_t>(p.kind)].push_back(p.function);
    active_by_kind_[static_cast<std::size_t>(p.kind)].push_back(p.active);
  }
}

int Processors::Execute(int kind, CONNECTION_T *connection, Filebuf *buffer) const {
  if (kind < 0 || kind >= PROC_KIND_COUNT) return 0;
  const bool stops = processor_kind_stops(kind);
  int result = 0;
  for (ProcessorFn function : by_kind_[static_cast<std::size_t>(kind)]) {
    result = function(connection, buffer);
    if (stops && result == 1) break;
  }
  return result;
}

bool Processors::Has(int kind) const {
  if (kind < 0 || kind >= PROC_KIND_COUNT) return false;
  for (ProcessorActiveFn active : active_by_kind_[static_cast<std::size_t>(kind)])
    if (!active || active()) return true;
  return false;
}

int Protocols::Add(ProtocolFn function, std::string_view name) {
  QM_ASSERT(function != nullptr, MODULE);
  if (registered(list_, function)) return 0;
  list_.push_back({std::string(name), function});
  return 1;
}

int Protocols::Remove(ProtocolFn function) { return remove_first(list_, function); }

int Protocols::Execute(std::string_view name, CONNECTION_T *connection) const {
  for (const Protocol &p : list_)
    if (p.name == name) return p.function(connection);
  return -1;
}

int Hooks::Add(HookFn function, int kind) {
  QM_ASSERT(function != nullptr && kind >= 0 && kind < HOOK_KIND_COUNT, MODULE);
  if (registered(list_, function)) return 0;
  list_.push_back({kind, function});
  return 1;
}

int Hooks::Remove(HookFn function) { return remove_first(list_, function); }

int Hooks::Execute(int kind, void *a, void *b) const {
  int result = 0;
  for (const Hook &h : list_) {
    if (h.kind != kind) continue;
    result = h.function(a, b);
    if (result == 1) break;
  }
  return result;
}
