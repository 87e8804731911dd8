/*
 * Converts the per-sequence state between its type-erased map and a plain map of named arrays.
 */
#include <LMCommon/models/LMOutput.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace LMCommon {

namespace {
std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}
}  // namespace

LMOutput::State::State(const std::map<std::string, arrays::Array>& serializedArrays) {
  // Each value is stored as exactly arrays::Array, the type a Key must name for get() to find it.
  for (const auto& [key, array] : serializedArrays) contents[key] = array;
}

std::map<std::string, arrays::Array> LMOutput::State::serializedArrays() const {
  std::map<std::string, arrays::Array> out;
  for (const auto& [key, value] : contents) {
    // The pointer form of any_cast yields null on a mismatch instead of throwing, which leaves
    // room for an error that names the key. Keys are visited in sorted order, so the first
    // offender is the smallest key.
    const auto* array = std::any_cast<arrays::Array>(&value);
    if (!array) throw SerializationError::unsupportedValue(key, demangled(value.type()));
    out.emplace(key, *array);
  }
  return out;
}

}  // namespace LMCommon
