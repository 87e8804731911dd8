// The view model of the load sheet: one pending load, the working copy of
// its load options and everything the sheet shows for them (the plan, the
// memory figures, the context searches and markers, the option rows), worked
// out again after every edit and every change of the root state it reads.
// Nothing leaves the sheet until `load`; `cancel` drops the edits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <EngineKit/LoadRequest.hpp>
#include <FitKit/FitLabel.hpp>
#include <Orvane/state/InspectedModel.hpp>
#include <Orvane/state/LoadOptions.hpp>
#include <Orvane/state/PendingModelLoad.hpp>

namespace Orvane {
class AppState;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class LoadSheetModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // Every text, number and list the sheet draws, by name (see `view()`).
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
  Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY changed)
  Q_PROPERTY(bool showAdvanced READ showAdvanced WRITE setShowAdvanced NOTIFY changed)

 public:
  LoadSheetModel(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::PendingModelLoad pending,
                 QObject* parent = nullptr);
  ~LoadSheetModel() override;

  QVariantMap view() const { return view_; }
  bool remember() const { return remember_; }
  void setRemember(bool remember);
  bool showAdvanced() const { return showAdvanced_; }
  void setShowAdvanced(bool shown);

  const Orvane::LoadOptions& options() const { return options_; }
  const std::pair<Orvane::InspectedModel, EngineKit::LoadRequest>& plan() const { return plan_; }
  // The model's own maximum: its trained length raised to 1024, or 131072
  // when the file does not tell it.
  std::int64_t modelMaximum() const;
  // The longest context whose fit is no worse than `worst`: the maximum when
  // it fits, else a multiple of 1024 found by halving; none without a memory
  // profile or when even 1024 tokens do not fit.
  std::optional<std::int64_t> largestContext(FitKit::FitLabel worst) const;
  // The memory bar's figure: the ratio capped at 9.99, times 100, cut (so
  // never above 999); a ratio that is not a number counts as the cap.
  static int percentOfBudget(double ratio);

  // Context length.
  Q_INVOKABLE void setAutomatic(bool on);
  Q_INVOKABLE void moveSlider(double log2Tokens);
  Q_INVOKABLE void typeTokens(double tokens);
  Q_INVOKABLE void setContextTokens(double tokens);  // a marker: neither snapped nor clamped
  // Supporting models.
  Q_INVOKABLE void setProjector(const QString& value);
  // A file picked in the chooser (a path or a file URL): taken when it is a
  // projector, else the notice says why and the choice stays.
  Q_INVOKABLE void chooseProjectorFile(const QString& file);
  // Replies.
  Q_INVOKABLE void setTemperature(double value);
  Q_INVOKABLE void setTopP(double value);
  Q_INVOKABLE void setMaxReplyTokens(double tokens);
  // Engine.
  Q_INVOKABLE void setKVQuant(const QString& raw);  // empty: automatic
  Q_INVOKABLE void moveGPULayers(double layers);
  Q_INVOKABLE void setCPUOnly(bool on);
  Q_INVOKABLE void setCacheReuse(double tokens);
  Q_INVOKABLE void setPromptCacheOn(bool on);  // MLX
  Q_INVOKABLE void setFlashAttention(bool on);
  Q_INVOKABLE void setLockMemory(bool on);
  // Footer.
  Q_INVOKABLE void reset();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void load();

 Q_SIGNALS:
  void changed();

 private:
  void edit(Orvane::LoadOptions options);
  void recompute();
  QVariantMap contextView() const;
  QVariantMap memoryView() const;
  QVariantMap optionsView() const;
  bool takesImages() const;

  Orvane::AppState& state_;
  Orvane::LoadRoad& loading_;
  const Orvane::PendingModelLoad pending_;
  Orvane::LoadOptions options_;
  bool remember_;
  // Why Load is greyed, looked up once as the sheet opens (the engine's
  // build is found on disk, a llama-server on the search path by running it).
  QString cannotLoadText_;
  bool showAdvanced_ = false;
  std::optional<QString> projectorNotice_;
  std::pair<Orvane::InspectedModel, EngineKit::LoadRequest> plan_;
  QVariantMap view_;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
