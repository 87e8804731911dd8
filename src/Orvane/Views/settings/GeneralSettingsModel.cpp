/*
 * Gathers the general page's values into one map from three places: the settings, a few members
 * kept here, and the seams. The recognition languages are read once at construction, the login
 * state is kept and read again by appear and after each change, and the shortcut's problem is
 * asked for on every compute. Setters mostly write a setting, and some then tell the server switch
 * or a seam.
 */
#include <Orvane/Views/settings/GeneralSettingsModel.hpp>

#include <exception>

#include <QLocale>
#include <QVariantList>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <ChatKit/recognition/TextRecognizer.hpp>
#include <OrvaneCore/desktop/HotKey.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/ShortcutText.hpp>

namespace OrvaneViews {

namespace {

// The current locale's name of a text-recognition language ("deu" gives
// "German"); the identifier itself when the locale has no name for it.
QString recognitionLanguageName(const std::string& identifier) {
  // "chi_sim" splits into the language "chi" and the suffix "sim", which is added in brackets at
  // the end. Without an underscore find returns npos, and substr then takes the whole identifier.
  const auto underscore = identifier.find('_');
  const std::string language = identifier.substr(0, underscore);
  const icu::Locale locale(language.c_str());
  const icu::Locale display(QLocale().name().toStdString().c_str());
  icu::UnicodeString name;
  locale.getDisplayLanguage(display, name);
  // ICU and Qt both hold UTF-16, so the units are copied as they are; the explicit length is
  // needed because the buffer need not end in a null.
  QString text(reinterpret_cast<const QChar*>(name.getBuffer()), name.length());
  // ICU gives back the code itself when it knows no name. The full identifier is then shown,
  // suffix included, so variants of one language stay distinct.
  if (text.isEmpty() || text == qtText(language)) return qtText(identifier);
  if (underscore != std::string::npos) text += " (" + qtText(identifier.substr(underscore + 1)) + ")";
  return text;
}

}  // namespace

GeneralSettingsModel::GeneralSettingsModel(Orvane::AppState& state, Orvane::ServerSwitch& server, Seams seams,
                                           QObject* parent)
    : SettingsPageModel(state, parent), serverSwitch_(server), seams_(std::move(seams)) {
  if (!seams_.recognitionLanguages)
    seams_.recognitionLanguages = [] { return ChatKit::TextRecognizer::supportedLanguages(); };
  languages_ = seams_.recognitionLanguages();
  // A missing seam reads as "not opened at login".
  openAtLogin_ = seams_.opensAtLogin && seams_.opensAtLogin();
  // Comes last because compute reads the languages and login state set above.
  startWatching();
}

// Also drops the error of an earlier attempt, so a page opened anew does not show it.
void GeneralSettingsModel::appear() {
  openAtLogin_ = seams_.opensAtLogin && seams_.opensAtLogin();
  loginProblem_.reset();
  refresh();
}

QVariantMap GeneralSettingsModel::compute() {
  const auto& s = state_.settings();
  const bool power = s.isPowerMode();

  QVariantList languages{QVariantMap{{"value", QString()}, {"text", QStringLiteral("Find it automatically")}}};
  // 0 is the automatic row, and -1 remains when the stored language is not among those offered.
  int languageIndex = s.recognitionLanguage().empty() ? 0 : -1;
  for (const auto& identifier : languages_) {
    // Taken before the append, so the size is the row's own position: the first language gets 1,
    // after the automatic row.
    if (identifier == s.recognitionLanguage()) languageIndex = static_cast<int>(languages.size());
    languages.append(QVariantMap{{"value", qtText(identifier)}, {"text", recognitionLanguageName(identifier)}});
  }

  QVariantList shortcuts;
  // There is no leading row here, so the first preset gets 0; a stored id that matches no preset
  // leaves -1.
  int shortcutIndex = -1;
  for (const auto& key : OrvaneCore::HotKey::presets()) {
    if (key.id() == s.quickAskHotKeyID()) shortcutIndex = static_cast<int>(shortcuts.size());
    shortcuts.append(QVariantMap{{"value", qtText(key.id())}, {"text", qtText(shortcutText(key.displayText()))}});
  }

  // With no use case stored the page shows chat, but nothing is written until the user chooses.
  const auto useCase = s.useCase().value_or(CatalogKit::UseCase::chat);
  const auto problem = seams_.hotKeyProblem ? seams_.hotKeyProblem() : std::nullopt;
  return {
      {"mode", power ? QStringLiteral("power") : QStringLiteral("beginner")},
      {"modeCaption",
       power ? QStringLiteral("Power user shows every model variant, context length, sampling and memory settings.")
             : QStringLiteral("Beginner keeps things simple: Orvane picks settings that run well on this computer.")},
      {"useCase", qtText(OrvaneCore::rawValue(useCase))},
      {"historyEnabled", s.historyEnabled()},
      {"modelWrittenTitles", s.modelWrittenTitles()},
      {"groupActivity", s.groupActivity()},
      {"languages", languages},
      {"languageIndex", languageIndex},
      {"hotKeyEnabled", s.quickAskHotKeyEnabled()},
      {"shortcuts", shortcuts},
      {"shortcutIndex", shortcutIndex},
      {"hotKeyProblem", problem ? qtText(*problem) : QString()},
      {"keepInMenuBar", s.keepInMenuBar()},
      {"openAtLogin", openAtLogin_},
      {"loginProblem", loginProblem_ ? qtText(*loginProblem_) : QString()},
      {"notifyApprovals", s.notifyApprovals()},
      {"notifyQuestions", s.notifyQuestions()},
      {"notifyBackgroundOnly", s.notifyBackgroundOnly()},
  };
}

void GeneralSettingsModel::setMode(const QString& mode) {
  const auto value = OrvaneCore::fromRawValue<Orvane::AppMode>(mode.toStdString());
  if (!value) return;
  state_.settings().mode.set(*value);
  // The mode is stored first, so the switch acts with the new mode already in the settings. An
  // unknown mode reaches neither.
  serverSwitch_.applyMode();
}

void GeneralSettingsModel::setUseCase(const QString& useCase) {
  if (const auto value = OrvaneCore::fromRawValue<CatalogKit::UseCase>(useCase.toStdString()))
    state_.settings().useCase.set(*value);
}

void GeneralSettingsModel::setHistoryEnabled(bool on) {
  state_.settings().historyEnabled.set(on);
  if (seams_.applyHistoryEnabled) seams_.applyHistoryEnabled(on);
}

void GeneralSettingsModel::deleteAllHistory() {
  if (seams_.deleteAllHistory) seams_.deleteAllHistory();
}

// An empty identifier means automatic. The text is not compared with the offered languages.
void GeneralSettingsModel::setRecognitionLanguage(const QString& identifier) {
  state_.settings().recognitionLanguage.set(identifier.toStdString());
}

void GeneralSettingsModel::setHotKeyEnabled(bool on) { state_.settings().quickAskHotKeyEnabled.set(on); }

void GeneralSettingsModel::setHotKey(const QString& id) {
  // Only the offered shortcuts can be stored from here.
  if (const auto key = OrvaneCore::HotKey::preset(id.toStdString())) state_.settings().quickAskHotKeyID.set(key->id());
}

void GeneralSettingsModel::changeLoginItem(bool on) {
  try {
    // If this throws, the reset below is skipped and the handler records the new problem; a call
    // that succeeds clears the old one.
    if (seams_.setOpenAtLogin) seams_.setOpenAtLogin(on);
    loginProblem_.reset();
  } catch (const std::exception& error) {
    loginProblem_ = "The computer didn't change the login item: " + std::string(error.what()) +
                    " You can set it in your desktop's settings for apps that start at login.";
  }
  // The switch shows what the system now holds, not what was asked for.
  openAtLogin_ = seams_.opensAtLogin && seams_.opensAtLogin();
  // The login state and its problem are members, not settings, so no settings write would bring
  // the page up to date; it is done by hand.
  refresh();
  Q_EMIT changed();
}

// The names are the same as the keys in compute's map, so a new switch needs an entry in both. An
// unknown name changes nothing.
void GeneralSettingsModel::setSwitch(const QString& name, bool on) {
  auto& s = state_.settings();
  const std::string key = name.toStdString();
  if (key == "modelWrittenTitles")
    s.modelWrittenTitles.set(on);
  else if (key == "groupActivity")
    s.groupActivity.set(on);
  else if (key == "keepInMenuBar")
    s.keepInMenuBar.set(on);
  else if (key == "notifyApprovals")
    s.notifyApprovals.set(on);
  else if (key == "notifyQuestions")
    s.notifyQuestions.set(on);
  else if (key == "notifyBackgroundOnly")
    s.notifyBackgroundOnly.set(on);
}

}  // namespace OrvaneViews

#include "moc_GeneralSettingsModel.cpp"
