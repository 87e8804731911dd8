#include <Orvane/Views/datasettings/DataSettingsPages.hpp>

#include <Orvane/Views/datasettings/PrivacySettingsModel.hpp>

namespace OrvaneViews {

DataSettingsPages::DataSettingsPages(Orvane::AppState& state, Seams seams, QObject* parent) : QObject(parent) {
  privacy_ = std::make_unique<PrivacySettingsModel>(state, std::move(seams.exportDiagnostics));
}

DataSettingsPages::~DataSettingsPages() = default;

QObject* DataSettingsPages::privacy() const { return privacy_.get(); }

}  // namespace OrvaneViews
