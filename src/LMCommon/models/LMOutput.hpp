// What one forward pass returns: the logits and an optional per-sequence
// state that a model family carries from one call to the next (named by typed
// keys), and what prompt preparation returns.
#pragma once

#include <LMCommon/input/LMInput.hpp>
#include <arrays/Array.hpp>

#include <any>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace LMCommon {

struct LMOutput {
  // Names a state value of type T; families prefix their keys
  // ("qwen2vl.ropeDeltas").
  template <class T>
  struct Key {
    std::string id;
    explicit Key(std::string id) : id(std::move(id)) {}
  };

  struct State {
    class SerializationError : public std::runtime_error {
     public:
      static SerializationError unsupportedValue(const std::string& key, const std::string& type) {
        return SerializationError("LMOutput.State key '" + key + "' contains unsupported value type '" + type + "'");
      }

     private:
      using std::runtime_error::runtime_error;
    };

    std::map<std::string, std::any> contents;

    State() = default;
    explicit State(const std::map<std::string, arrays::Array>& serializedArrays);

    // None when missing or of another type.
    template <class T>
    std::optional<T> get(const Key<T>& key) const {
      auto it = contents.find(key.id);
      if (it == contents.end()) return std::nullopt;
      if (const T* value = std::any_cast<T>(&it->second)) return *value;
      return std::nullopt;
    }
    // Assigning none removes the entry.
    template <class T>
    void set(const Key<T>& key, std::optional<T> value) {
      if (value)
        contents[key.id] = std::move(*value);
      else
        contents.erase(key.id);
    }

    // Every value must be an array; the first that is not throws
    // SerializationError naming its key and type.
    std::map<std::string, arrays::Array> serializedArrays() const;
  };

  arrays::Array logits;
  std::optional<State> state;

  LMOutput(arrays::Array logits, std::optional<State> state = std::nullopt)
      : logits(std::move(logits)), state(std::move(state)) {}
};

// Either prompt tokens the caller still has to run, or the logits of a
// prompt the model ran whole.
struct PrepareResult {
  std::variant<LMInput::Text, LMOutput> value;
  static PrepareResult tokens(LMInput::Text text) { return {std::move(text)}; }
  static PrepareResult logits(LMOutput output) { return {std::move(output)}; }
};

}  // namespace LMCommon
