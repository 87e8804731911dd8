// The developer page's sections after the API keys: loading models on
// request, model aliases, allowed browser origins and the agent API. Each
// change writes its setting and hands the settings on through
// `applyServerSettings`, which decides whether the listener restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Orvane {

class AppSettings;
class APIServerController;

class DeveloperSections {
 public:
  DeveloperSections(AppSettings& settings, APIServerController& server, std::function<void()> applyServerSettings);

  // The add rows' fields; emptied after an Add, never saved.
  std::string newAliasName;
  std::string newAliasModel;  // empty: "Choose a model"
  std::string newOrigin;

  // ---- Models.
  static const std::vector<std::int64_t>& idleUnloadChoices();
  static std::string idleUnloadLabel(std::int64_t minutes);
  static const std::vector<std::int64_t>& parallelSlotChoices();
  // The option's place in its list; -1 for a stored value that is none of them.
  static int choiceIndex(const std::vector<std::int64_t>& choices, std::int64_t value);
  void setAutoLoad(bool on);
  void setIdleUnloadMinutes(std::int64_t minutes);
  void setParallelSlots(std::int64_t slots);

  // ---- Model aliases: name and model id, sorted by name byte by byte
  // (upper case before lower case).
  std::vector<std::pair<std::string, std::string>> aliases() const;
  bool canAddAlias() const;
  // Adds the alias, or gives an existing name the chosen model.
  void addAlias();
  void removeAlias(const std::string& name);

  // ---- Browser access: origins in the order added, repeats kept.
  bool canAddOrigin() const;
  void addOrigin();
  // Removes every entry equal to `origin`.
  void removeOrigin(const std::string& origin);

  // ---- Agent API. Switching it off keeps the elevated keys.
  struct ElevatedKeyRow {
    std::string keyID;
    std::string label;
    bool on = false;
    bool operator==(const ElevatedKeyRow&) const = default;
  };
  void setAgentAPI(bool on);
  // One row per key, in the server's order, while the agent API is on.
  std::vector<ElevatedKeyRow> elevatedKeyRows() const;
  bool mayRaiseShellMode(const std::string& keyID) const;
  // Every copy of the id goes; switched on, one copy is added at the end.
  void setMayRaiseShellMode(const std::string& keyID, bool on);
  static std::string mayRaiseShellModeLabel(const std::string& keyName);

 private:
  void changed() const;

  AppSettings& settings_;
  APIServerController& server_;
  std::function<void()> applyServerSettings_;
};

}  // namespace Orvane
