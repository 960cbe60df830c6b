// Common::EnvMap and the execve-style string array.
#include "common/envmap.h"

#include <unistd.h>

extern char** environ;

namespace Common {

namespace {

// An entry's name ends at its first '=' and each entry ends at a NUL, so names must be non-empty
// and contain neither.
bool ValidName(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool ValidValue(const std::string& value) { return value.find('\0') == std::string::npos; }

}  // namespace

EnvMap::EnvMap() = default;

EnvMap EnvMap::FromCurrentEnvironment() {
  EnvMap map;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string text(*entry);
    std::size_t equals = text.find('=');
    // Entries with no '=' or an empty name, such as "=x", are skipped.
    if (equals == std::string::npos || equals == 0) continue;
    // The first of duplicate entries wins, as with getenv.
    map.vars_.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return map;
}

bool EnvMap::set(const std::string& name, const std::string& value) {
  if (!ValidName(name) || !ValidValue(value)) return false;
  // Replaces any existing value.
  vars_[name] = value;
  return true;
}

bool EnvMap::prepend(const std::string& name, const std::string& value) {
  if (!ValidName(name) || !ValidValue(value)) return false;
  // operator[] creates an empty entry when the name is absent, so a missing or empty variable just
  // takes the value, and an empty value leaves a non-empty one unchanged. For example, "/bin" with
  // "/opt" prepended becomes "/opt", kListSeparator, "/bin". A missing name with an empty value is
  // still created, so has() becomes true.
  std::string& current = vars_[name];
  if (current.empty()) {
    current = value;
  } else if (!value.empty()) {
    current = value + kListSeparator + current;
  }
  return true;
}

bool EnvMap::append(const std::string& name, const std::string& value) {
  if (!ValidName(name) || !ValidValue(value)) return false;
  std::string& current = vars_[name];
  if (current.empty()) {
    current = value;
  } else if (!value.empty()) {
    current += kListSeparator;
    current += value;
  }
  return true;
}

// False when the name was not present.
bool EnvMap::unset(const std::string& name) { return vars_.erase(name) > 0; }

bool EnvMap::has(const std::string& name) const { return vars_.count(name) > 0; }

std::string EnvMap::get(const std::string& name, const std::string& fallback) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? fallback : it->second;
}

std::vector<std::string> EnvMap::asEnvVarVector() const {
  std::vector<std::string> strings;
  strings.reserve(vars_.size());
  for (const auto& [name, value] : vars_) strings.push_back(name + '=' + value);
  return strings;
}

// pointers_ point into the buffers of strings_, which must not change afterwards. The final null
// ends the array, as execve expects.
CStringArray::CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
  pointers_.reserve(strings_.size() + 1);
  for (std::string& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

}  // namespace Common
