// The toolbar's model picker: its title, dot or spinner and accessibility
// text, and its menu as rows built here (sections, each model's two lines,
// symbol and enabled state, the commands), with the action of each row.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QObject>
#include <QString>
#include <QVariant>

#include <StorageKit/LocalModel.hpp>
#include <StorageKit/ModelAvailability.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class StateBridges;

class ModelPickerModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  // The dot is green with a chat model, grey without.
  Q_PROPERTY(bool hasChatModel READ hasChatModel NOTIFY changed)
  Q_PROPERTY(QString accessibilityText READ accessibilityText NOTIFY changed)
  // [{kind: "section"|"entry"|"separator", key, title, subtitle, symbol, enabled}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
 public:
  // Whether a library model's files can be reached now; the library's own
  // check of the disk when unset.
  using Availability = std::function<StorageKit::ModelAvailability(const StorageKit::LocalModel&)>;

  explicit ModelPickerModel(Orvane::AppState& state, Availability availability = {}, QObject* parent = nullptr);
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
  Availability availability_;
  QString title_, accessibilityText_;
  bool isLoading_ = false, hasChatModel_ = false;
  QVariantList rows_;
  std::map<QString, std::function<void()>> actions_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
