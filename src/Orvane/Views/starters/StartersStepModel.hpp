// The starters step: the ready-made agents offered at first start, each with
// a switch, added to the application's agents folder as custom agents. Shown
// as the last onboarding step and as a sheet of the main window while the
// starters were not offered yet.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <AgentKit/agents/AgentPackage.hpp>

namespace Orvane {
class AppState;
class ChatFlow;
}

namespace OrvaneViews {

class StartersStepModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // One map a template: name, title, description, avatar, notFor ("" for
  // none) and access (maps of title, symbol and strong).
  Q_PROPERTY(QVariantList cards READ cards CONSTANT)
  Q_PROPERTY(QString actionTitle READ actionTitle NOTIFY changed)
  Q_PROPERTY(QString problem READ problem NOTIFY changed)
  Q_PROPERTY(int pickedCount READ pickedCount NOTIFY changed)
  // What the step layout reads of its flow: no "Back" from this step.
  Q_PROPERTY(QString back READ back CONSTANT)
  Q_PROPERTY(bool showsGate READ showsGate CONSTANT)
  Q_PROPERTY(int iconFill READ iconFill CONSTANT)

 public:
  // The shipped starters, added to the application's agents folder; the
  // chat flow gives the templates and adds the picked ones.
  StartersStepModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent = nullptr);
  StartersStepModel(Orvane::AppState& state, Orvane::ChatFlow& chat, std::vector<AgentKit::AgentTemplate> templates,
                    std::filesystem::path folder, QObject* parent = nullptr);

  QVariantList cards() const;
  QString actionTitle() const;
  QString problem() const { return problem_; }
  int pickedCount() const { return static_cast<int>(picked_.size()); }
  QString back() const { return {}; }
  bool showsGate() const { return false; }
  int iconFill() const { return 4; }

  Q_INVOKABLE bool isPicked(const QString& name) const;
  Q_INVOKABLE void setPicked(const QString& name, bool on);
  // "Skip": the starters count as offered; the step is done (onboarding
  // finishes, or the main window's sheet closes).
  Q_INVOKABLE void skip();
  // The primary button: adds the picked agents; done unless one failed, which
  // keeps the step with its problem.
  Q_INVOKABLE void add();
  Q_INVOKABLE void goBack() {}

 Q_SIGNALS:
  void changed();

 private:
  void finish();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  std::vector<AgentKit::AgentTemplate> templates_;
  std::filesystem::path folder_;
  std::set<std::string> picked_;
  QString problem_;
};

}  // namespace OrvaneViews
