// The toolbar's model picker: its title, dot or spinner and accessibility
// text, and its menu as rows built here (sections, each model's two lines,
// symbol and enabled state, the commands), with the action of each row.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include <FitKit/FitLabel.hpp>
#include <StorageKit/LocalModel.hpp>
#include <StorageKit/ModelAvailability.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class LibraryFlow;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridges;

class ModelPickerModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  // The dot is green with a chat model, grey without.
  Q_PROPERTY(bool hasChatModel READ hasChatModel NOTIFY changed)
  Q_PROPERTY(QString accessibilityText READ accessibilityText NOTIFY changed)
  // [{kind: "section"|"entry"|"separator", key, title, subtitle, symbol, enabled}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
 public:
  // What the picker reads of a library model besides the root state: whether
  // its files can be reached now (the library's check of the disk when
  // unset) and its fit here (the root state's when unset).
  struct Reads {
    std::function<StorageKit::ModelAvailability(const StorageKit::LocalModel&)> availability;
    std::function<std::optional<FitKit::FitLabel>(const StorageKit::LocalModel&)> fit;
  };

  // The rows come from the library flow, their subtitles and whether a code
  // session may use them from the agent flow; choosing one loads it through
  // the load road.
  ModelPickerModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::LoadRoad& loading,
                   Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);
  ModelPickerModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::LoadRoad& loading,
                   Orvane::AgentFlow& agentFlow, Reads reads, QObject* parent = nullptr);
  ~ModelPickerModel() override;

  QString title() const { return title_; }
  bool isLoading() const { return isLoading_; }
  bool hasChatModel() const { return hasChatModel_; }
  QString accessibilityText() const { return accessibilityText_; }
  QVariantList rows() const { return rows_; }

  // Runs the action of the row with this key; a disabled or unknown row does nothing.
  Q_INVOKABLE void choose(const QString& key);

 Q_SIGNALS:
  void changed();

 private:
  void refresh();

  Orvane::AppState& state_;
  Orvane::LibraryFlow& library_;
  Orvane::LoadRoad& loading_;
  Orvane::AgentFlow& agentFlow_;
  Reads reads_;
  QString title_, accessibilityText_;
  bool isLoading_ = false, hasChatModel_ = false;
  QVariantList rows_;
  std::map<QString, std::function<void()>> actions_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
