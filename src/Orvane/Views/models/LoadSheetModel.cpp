/*
 * Holds the choices made in the load sheet and works out what the sheet shows. The pending model
 * stays fixed while an editable copy of its options changes: a setter copies the options, changes
 * one value and passes them to edit, which refreshes the bridge. The bridge's callback, also tied
 * to the app state, has recompute make a new load request from the options and rebuild the view
 * map from it, then signals the change. The plan has to be made before the view, as the memory,
 * context and option parts read it. Loading hands the options to the load road; cancelling clears
 * the pending load.
 */
#include <Orvane/Views/models/LoadSheetModel.hpp>

#include <Orvane/Views/models/LoadAvailability.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <QLocale>
#include <QUrl>
#include <QVariantList>

#include <FitKit/FitEstimator.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace OrvaneViews {

namespace {

using FitKit::FitLabel;
using OrvaneCore::KVQuant;
using OrvaneCore::ModelFormat;

// The lowest context the slider and the typed field accept, and also the step in which
// largestContext searches.
constexpr std::int64_t lowestContext = 1024;
// The upper end used when the model does not state its own context length.
constexpr std::int64_t largestOffered = 131072;

// Token counts in the locale's integer format with its grouping.
QString grouped(std::int64_t n) { return QLocale().toString(static_cast<qlonglong>(n)); }

QString fileName(const std::filesystem::path& path) { return qtText(path.filename().string()); }

// The static empty snapshot lets this return a reference that stays valid even when the state has
// no hardware yet.
const HardwareKit::HardwareSnapshot& hardwareOf(const Orvane::AppState& state) {
  static const HardwareKit::HardwareSnapshot none{};
  return state.hardware() ? *state.hardware() : none;
}

QString fitKey(FitLabel label) {
  switch (label) {
    case FitLabel::runsGreat: return QStringLiteral("runsGreat");
    case FitLabel::runsOK: return QStringLiteral("runsOK");
    case FitLabel::tight: return QStringLiteral("tight");
    case FitLabel::tooBig: return QStringLiteral("tooBig");
  }
  return {};
}

// Grey stands for a fit that could not be worked out, so it is not mistaken for a good or bad one.
QString fitColour(const std::optional<FitKit::FitResult>& fit) {
  if (!fit) return QStringLiteral("#D5D0C8");
  switch (fit->label) {
    case FitLabel::runsGreat: return QStringLiteral("#33E78C");
    case FitLabel::runsOK: return QStringLiteral("#BDEB58");
    case FitLabel::tight: return QStringLiteral("#FFA146");
    case FitLabel::tooBig: return QStringLiteral("#FF7C7C");
  }
  return {};
}

QVariantMap item(const QString& text, const QVariant& value) { return {{"text", text}, {"value", value}}; }

// Gives the position for a selection, or -1 when no item has the value. optionsView also uses the
// -1 to find out that a value still has to be added to its list.
int indexOf(const QVariantList& items, const QVariant& value) {
  for (int i = 0; i < items.size(); ++i)
    if (items[i].toMap().value("value") == value) return i;
  return -1;
}

QVariantMap row(const QString& label, const QString& value) { return {{"label", label}, {"value", value}}; }

// A value of a slider moved in steps of `step`, kept within its range.
double stepped(double value, double lowest, double highest, double step) {
  // Rounding comes before the clamp, so the result stays in range: with step 0.05, 0.73 becomes
  // 0.75, while 0.02 rounds to 0 and is lifted to a lowest of 0.05. A value that is not finite
  // gives the lowest.
  if (!std::isfinite(value)) return lowest;
  return std::clamp(std::round(value / step) * step, lowest, highest);
}

}  // namespace

// The options, the remember flag and the refusal text are read from the pending_ member, not from
// the parameter, which has been moved from by then. This needs pending_, state_ and loading_ to be
// declared before them in the class. The refusal text is worked out once here and stays the same
// while the sheet is open.
LoadSheetModel::LoadSheetModel(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::PendingModelLoad pending,
                               QObject* parent)
    : QObject(parent),
      state_(state),
      loading_(loading),
      pending_(std::move(pending)),
      options_(pending_.options),
      remember_(pending_.isRemembered),
      cannotLoadText_(loadUnavailableText(state_, loading_, pending_.model.info.format)) {
  // The view is rebuilt before the signal, so whoever hears it reads the new values.
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] {
    recompute();
    Q_EMIT changed();
  });
  // The first refresh is for the plan and the view, which are otherwise still empty when the sheet
  // is shown.
  bridge_->refresh();
}

// Defined here because deleting the bridge through its unique pointer needs the full StateBridge
// type.
LoadSheetModel::~LoadSheetModel() = default;

// The flag has no part in the plan or the view map, so a signal is enough and nothing is worked
// out again. The early return keeps a binding that writes back the same value from signalling
// again.
void LoadSheetModel::setRemember(bool remember) {
  if (remember == remember_) return;
  remember_ = remember;
  Q_EMIT changed();
}

void LoadSheetModel::setShowAdvanced(bool shown) {
  if (shown == showAdvanced_) return;
  showAdvanced_ = shown;
  Q_EMIT changed();
}

// A stated length below 1024 is raised to 1024, so a 512-token model gives 1024. This keeps the
// maximum from falling below the lowest context, which the clamp in typeTokens requires.
std::int64_t LoadSheetModel::modelMaximum() const {
  const auto& length = pending_.model.info.contextLength;
  return length ? std::max(*length, lowestContext) : largestOffered;
}

// Finds the largest context whose fit is no worse than the given label. The model's full length is
// tried first, then multiples of 1024 are halved down to the answer, which relies on the fit not
// getting better as the context grows. None means that the memory profile is absent or that even
// 1024 tokens do not fit.
std::optional<std::int64_t> LoadSheetModel::largestContext(FitLabel worst) const {
  // The pending model's profile: the projector and the CPU expert layers of
  // the options play no part in the searches.
  const auto& profile = pending_.model.info.memoryProfile;
  if (!profile) return std::nullopt;
  const std::int64_t top = modelMaximum();
  const auto fits = [&](std::int64_t tokens) {
    FitKit::FitRequest request;
    request.profile = *profile;
    request.contextTokens = tokens;
    // The cache type comes from the current plan, so the search must run after the plan is
    // renewed; a smaller cache type can move the limit.
    request.kvCacheQuant = plan_.first.kvQuant;
    request.engine =
        pending_.model.info.format == ModelFormat::mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp;
    request.hardware = hardwareOf(state_);
    // The comparison relies on the labels being declared from best to worst.
    return FitKit::FitEstimator::estimate(request).label <= worst;
  };
  if (fits(top)) return top;
  if (!fits(lowestContext)) return std::nullopt;
  // Both ends count blocks of 1024 tokens, and one block is already known to fit. With a top of
  // 8192 and room for 5000, the range 1 to 8 tries 5 (no), 3 (yes) and 4 (yes), which gives 4096.
  std::int64_t low = 1;
  std::int64_t high = top / lowestContext;
  if (top >= 2 * lowestContext) {
    while (low < high) {
      // Rounded up so that each step shrinks the range. With low 3 and high 4, rounding down would
      // try 3 again and never end.
      const std::int64_t mid = (low + high + 1) / 2;
      if (fits(mid * lowestContext)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
  }
  return low * lowestContext;
}

// Cuts to a whole percent instead of rounding, so a ratio of 0.999 reads 99 and not a full 100.
// Negative ratios give 0; those of 9.99 and above, or not a number, give 999.
int LoadSheetModel::percentOfBudget(double ratio) {
  const double capped = ratio < 9.99 ? std::max(ratio, 0.0) : 9.99;
  // The small margin keeps 9.99 × 100 (998.99… in binary) at 999.
  return static_cast<int>(std::trunc(capped * 100 + 1e-9));
}

// The one way in for changed options: they are stored first, because the refresh builds the plan
// from them.
void LoadSheetModel::edit(Orvane::LoadOptions options) {
  options_ = std::move(options);
  bridge_->refresh();
}

void LoadSheetModel::setAutomatic(bool on) {
  auto o = options_;
  // Zero stands for automatic. Switching it off starts from the length the plan uses now, so the
  // number shown does not jump.
  o.contextTokens = on ? 0 : plan_.first.contextTokens;
  edit(o);
}

// The slider moves in powers of two, so 13 means 8192 tokens and each doubling takes the same
// distance.
void LoadSheetModel::moveSlider(double log2Tokens) {
  auto o = options_;
  o.contextTokens = Orvane::LoadOptions::roundedContext(std::exp2(log2Tokens), lowestContext, modelMaximum());
  edit(o);
}

void LoadSheetModel::typeTokens(double tokens) {
  if (std::isnan(tokens)) return;
  auto o = options_;
  // The clamp is done before the cast, so a huge or infinite entry ends at the model's maximum
  // instead of overflowing the integer. An entry of 300 becomes 1024.
  o.contextTokens = static_cast<std::int64_t>(
      std::clamp(std::round(tokens), static_cast<double>(lowestContext), static_cast<double>(modelMaximum())));
  edit(o);
}

void LoadSheetModel::setContextTokens(double tokens) {
  if (!std::isfinite(tokens)) return;
  auto o = options_;
  o.contextTokens = static_cast<std::int64_t>(tokens);
  edit(o);
}

// An empty value means automatic and "off" means none; anything else is the path of a file. These
// are the values of the items made in optionsView.
void LoadSheetModel::setProjector(const QString& value) {
  auto o = options_;
  o.projector = value.toStdString();
  edit(o);
}

void LoadSheetModel::chooseProjectorFile(const QString& file) {
  const QUrl url(file);
  // Takes both a file address, as a file dialog gives it, and a plain path.
  const QString path = url.isLocalFile() ? url.toLocalFile() : file;
  if (path.isEmpty()) return;
  // A refused file leaves the options as they were. Only the notice changes, so the refresh has to
  // be asked for here, as edit is not reached.
  if (const auto problem = Orvane::projectorFileProblem(path.toStdString())) {
    projectorNotice_ = qtText(*problem);
    bridge_->refresh();
    return;
  }
  // Cleared before the edit, so the view built by it no longer carries the notice about an earlier
  // file.
  projectorNotice_.reset();
  auto o = options_;
  o.projector = path.toStdString();
  edit(o);
}

void LoadSheetModel::setTemperature(double value) {
  auto o = options_;
  o.temperature = stepped(value, 0, 2, 0.05);
  edit(o);
}

void LoadSheetModel::setTopP(double value) {
  auto o = options_;
  // The range starts at 0.05 rather than 0; the upper end, 1, is shown as "Off".
  o.topP = stepped(value, 0.05, 1, 0.05);
  edit(o);
}

void LoadSheetModel::setMaxReplyTokens(double tokens) {
  if (!std::isfinite(tokens)) return;
  auto o = options_;
  // Zero means no limit, and a negative number is treated the same way. Fractions are cut off.
  o.maxReplyTokens = std::max<std::int64_t>(0, static_cast<std::int64_t>(tokens));
  edit(o);
}

void LoadSheetModel::setKVQuant(const QString& raw) {
  auto o = options_;
  // Empty text is the automatic item and leaves the choice unset, so the cache type is not fixed
  // by the options.
  o.kvQuant = raw.isEmpty() ? std::nullopt : OrvaneCore::fromRawValue<KVQuant>(raw.toStdString());
  edit(o);
}

void LoadSheetModel::moveGPULayers(double layers) {
  const auto& profile = pending_.model.info.memoryProfile;
  // Without a known number of layers there is no range to move in, so the call changes nothing.
  // optionsView hides the slider on the same condition.
  if (!profile || profile->layers < 1 || !std::isfinite(layers)) return;
  const std::int64_t all = profile->layers;
  const std::int64_t v = std::clamp<std::int64_t>(std::lround(layers), 0, all);
  auto o = options_;
  // The full count is stored as unset, not as a number: of 32 layers, 20 is kept as 20, but 32
  // becomes "all".
  o.gpuLayers = v < all ? std::optional(v) : std::nullopt;
  edit(o);
}

void LoadSheetModel::setCPUOnly(bool on) {
  auto o = options_;
  // Switching this off goes back to all layers, not to the number the slider had before.
  o.gpuLayers = on ? std::optional<std::int64_t>(0) : std::nullopt;
  edit(o);
}

void LoadSheetModel::setCacheReuse(double tokens) {
  if (!std::isfinite(tokens)) return;
  auto o = options_;
  o.cacheReuse = std::max<std::int64_t>(0, static_cast<std::int64_t>(tokens));
  edit(o);
}

void LoadSheetModel::setPromptCacheOn(bool on) {
  auto o = options_;
  // Switching on sets the 256 tokens that the list calls the default; an earlier amount is not
  // brought back.
  o.cacheReuse = on ? 256 : 0;
  edit(o);
}

void LoadSheetModel::setFlashAttention(bool on) {
  auto o = options_;
  o.flashAttention = on;
  edit(o);
}

void LoadSheetModel::setLockMemory(bool on) {
  auto o = options_;
  o.lockMemory = on;
  edit(o);
}

// Brings back the default options for this model and drops the projector notice. The remember flag
// and the advanced section stay as they are.
void LoadSheetModel::reset() {
  projectorNotice_.reset();
  edit(loading_.defaultLoadOptions(pending_.model));
}

// Only the pending load is cleared. The edited options live in this object and are not handed on.
void LoadSheetModel::cancel() { state_.models.pendingLoad.set(std::nullopt); }

void LoadSheetModel::load() {
  // Guards the call itself, so a load that cannot run is stopped even if it is asked for by some
  // way other than the greyed button.
  if (!cannotLoadText_.isEmpty()) return;
  loading_.confirmPendingLoad(options_, remember_);
}

// Goes from the surest sign to the weakest: a projector in the plan, then vision in the memory
// profile, and last the library's own entry. The library is asked only for MLX models; a GGUF
// model without the first two signs reads text only.
bool LoadSheetModel::takesImages() const {
  if (plan_.second.mmprojURL) return true;
  const auto& profile = plan_.first.info.memoryProfile;
  if (!profile || (!profile->visionFamily && !profile->hasVisionProjector)) {
    if (pending_.model.info.format != ModelFormat::mlx) return false;
    const std::string key = plan_.first.modelKey();
    for (const auto& model : state_.models.libraryModels())
      if (model.id == key) return model.capabilities.vision;
    return false;
  }
  return true;
}

void LoadSheetModel::recompute() {
  // This has to come first: the fit, the chosen context and the projector used below all come from
  // the new plan.
  plan_ = loading_.makeLoadRequest(pending_.model, options_);
  const auto& info = pending_.model.info;
  QStringList chips{info.format == ModelFormat::mlx ? QStringLiteral("MLX") : QStringLiteral("GGUF")};
  if (info.quantLabel) chips << qtText(*info.quantLabel);
  chips << qtText(OrvaneCore::ByteSize::format(info.weightsBytes));
  if (info.contextLength) chips << QStringLiteral("Up to %1 tokens").arg(grouped(*info.contextLength));

  const auto loaded = state_.loadedChatModel();
  // Compared by the key the plan gives the model, so only the chat model loaded now turns the
  // title into a reload.
  const bool reload = loaded && loaded->request.modelID.rawValue() == plan_.first.modelKey();
  QVariantMap view{
      {"name", qtText(pending_.name)},
      {"chips", chips},
      {"fitLabel", plan_.first.fit ? fitKey(plan_.first.fit->label) : QString()},
      {"fitColour", fitColour(plan_.first.fit)},
      {"loadTitle", reload ? QStringLiteral("Reload Model") : QStringLiteral("Load Model")},
      {"canLoad", cannotLoadText_.isEmpty()},
      {"cannotLoadText", cannotLoadText_},
      {"isMLX", info.format == ModelFormat::mlx},
  };
  // Each insert replaces keys that are already there, so the three parts must not reuse a key of
  // the header above or of each other.
  view.insert(memoryView());
  view.insert(contextView());
  view.insert(optionsView());
  // The map is built aside and put in place whole, so a part that is gone, such as the memory
  // rows, does not linger from the previous view.
  view_ = std::move(view);
}

QVariantMap LoadSheetModel::memoryView() const {
  const auto& fit = plan_.first.fit;
  // Without a fit only these two keys are given, so the view has to check hasFit before it reads
  // the rest. Loading is still allowed.
  if (!fit) {
    return {
        {"hasFit", false},
        {"memoryNote", QStringLiteral("Orvane could not work out this model's memory use, so the numbers here are not "
                                      "checked against this computer.")}};
  }
  using OrvaneCore::ByteSize::formatBinary;
  const auto& b = fit->breakdown;
  QVariantList rows{row(QStringLiteral("Model weights"), qtText(formatBinary(b.weightsBytes)))};
  if (b.mmprojBytes != 0) rows << row(QStringLiteral("Vision projector"), qtText(formatBinary(b.mmprojBytes)));
  rows << row(
      QStringLiteral("Context (%1 tokens, %2)")
          .arg(grouped(plan_.first.contextTokens), qtText(std::string(OrvaneCore::rawValue(plan_.first.kvQuant)))),
      qtText(formatBinary(b.kvBytes)));
  // Adds three parts without wrapping round: when the next part is larger than the room left below
  // the maximum, the sum stays at the maximum instead of starting again near zero.
  const auto working = [&] {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t sum = b.computeBytes;
    for (const std::uint64_t part : {b.engineBytes, b.visionEncoderBytes}) sum = part > max - sum ? max : sum + part;
    return sum;
  }();
  rows << row(QStringLiteral("Engine and working memory"), qtText(formatBinary(working)));
  // This is a share of memory already listed, so it is named as such and not added to the working
  // memory.
  if (b.cpuExpertBytes != 0)
    rows << row(QStringLiteral("Of which experts on the CPU"), qtText(formatBinary(b.cpuExpertBytes)));
  rows << row(QStringLiteral("Installed memory"),
              qtText(OrvaneCore::ByteSize::formatWholeGigabytes(hardwareOf(state_).physicalMemoryBytes)));

  // The percentage may go past 100 while the bar stops at full: a ratio of 1.3 is read out as 130
  // percent and drawn as 1.0.
  const int percent = percentOfBudget(fit->ratio);
  QString note;
  QString warning;
  if (fit->label == FitLabel::tight)
    note = QStringLiteral("A tight fit: expect the computer to slow down with other apps open.");
  // Too big is a warning and not a refusal; canLoad does not depend on the fit.
  if (fit->label == FitLabel::tooBig)
    warning = QStringLiteral(
        "This is more than the computer can give. It may still load, but the computer is likely to slow down or "
        "the engine may stop. Lower the context length to make it fit.");
  return {
      {"hasFit", true},
      {"neededText", QStringLiteral("Needs about %1").arg(qtText(formatBinary(fit->totalBytes)))},
      {"budgetText", QStringLiteral("This computer can give it %1").arg(qtText(formatBinary(fit->budgetBytes)))},
      {"barValue", fit->ratio < 1 ? std::max(fit->ratio, 0.0) : 1.0},
      {"barAccessibleValue", QStringLiteral("%1 percent of what this computer can give").arg(percent)},
      {"memoryRows", rows},
      {"fitNote", note},
      {"fitWarning", warning},
  };
}

QVariantMap LoadSheetModel::contextView() const {
  // The length the plan settled on, which is a real number even where the options hold 0 for
  // automatic.
  const std::int64_t tokens = plan_.first.contextTokens;
  const std::int64_t maximum = modelMaximum();
  const auto& length = pending_.model.info.contextLength;
  const auto great = largestContext(FitLabel::runsGreat);
  // Accepts the tight label and the better ones, so this limit is never below the "runs great" one
  // as long as the fit worsens with length.
  const auto limit = largestContext(FitLabel::tight);
  QVariantList markers;
  const auto marker = [&](const QString& title, std::int64_t n) {
    markers << QVariantMap{{"text", title + " " + grouped(n)},
                           {"tokens", static_cast<qlonglong>(n)},
                           {"help", QStringLiteral("Set the context length to %1 tokens").arg(grouped(n))}};
  };
  if (great) marker(QStringLiteral("Runs great up to"), *great);
  // Left out when it would repeat the number of the marker before it.
  if (limit && (!great || *great != *limit)) marker(QStringLiteral("This computer's limit"), *limit);
  if (length) {
    marker(QStringLiteral("Model's limit"), maximum);
  } else {
    marker(QStringLiteral("Largest offered"), largestOffered);
  }
  QString sentence;
  // Three cases have a sentence: memory ends before the model does, as with 40,960 of 131,072
  // tokens; the full length fits; or nothing fits. Without a memory profile there is no limit to
  // speak of, and the sentence stays empty.
  if (limit && *limit < maximum) {
    sentence = QStringLiteral("The model was trained for %1 tokens; this computer has memory for about %2.")
                   .arg(grouped(maximum), grouped(*limit));
  } else if (limit) {
    sentence = QStringLiteral("This computer has memory for the model's full context.");
  } else if (pending_.model.info.memoryProfile) {
    sentence = QStringLiteral("This model does not fit this computer at any context length.");
  }
  // The slider works in powers of two: it starts at 10, which is 1024 tokens, and 131,072 tokens
  // puts its end at 17. For a model of 1024 tokens or fewer both ends would meet, so it is hidden.
  // Taking at least 1 token keeps the logarithm finite.
  return {
      {"contextTokens", static_cast<qlonglong>(tokens)},
      {"contextText", QStringLiteral("%1 tokens").arg(grouped(tokens))},
      {"automatic", options_.contextTokens <= 0},
      {"showsSlider", !length || *length > lowestContext},
      {"sliderFrom", 10.0},
      {"sliderTo", std::log2(static_cast<double>(maximum))},
      {"sliderValue", std::log2(static_cast<double>(std::max<std::int64_t>(tokens, 1)))},
      {"sliderAccessibleValue", QStringLiteral("%1 tokens").arg(grouped(tokens))},
      {"fieldText", QString::number(tokens)},
      {"markers", markers},
      {"contextSentence", sentence},
  };
}

QVariantMap LoadSheetModel::optionsView() const {
  const auto& info = pending_.model.info;
  const bool mlx = info.format == ModelFormat::mlx;
  QVariantMap view;

  // Supporting models.
  view["imagesText"] = takesImages() ? QStringLiteral("This model reads images itself")
                                     : QStringLiteral("This model cannot read images");
  QVariantList projectors{
      item(info.pairedProjectorURL ? QStringLiteral("Automatic (%1)").arg(fileName(*info.pairedProjectorURL))
                                   : QStringLiteral("Automatic (none found)"),
           QString()),
      item(QStringLiteral("None"), QStringLiteral("off"))};
  // A file picked by hand is not among the fixed items, so it is added; otherwise the selection
  // below would find nothing.
  if (!options_.projector.empty() && options_.projector != "off")
    projectors << item(fileName(options_.projector), qtText(options_.projector));
  view["projectorItems"] = projectors;
  view["projectorIndex"] = indexOf(projectors, qtText(options_.projector));
  // Follows the plan and not the option, so it also names a projector that was found
  // automatically.
  view["projectorNote"] =
      plan_.second.mmprojURL
          ? QStringLiteral("Loads with %1, so this model can read images.").arg(fileName(*plan_.second.mmprojURL))
          : QStringLiteral(
                "Without a projector this model reads text only. A projector is a small \u201Cmmproj\u201D "
                ".gguf file made for this exact model.");
  view["projectorNotice"] = projectorNotice_.value_or(QString());
  view["projectorFolder"] = QUrl::fromLocalFile(qtText(info.url.parent_path().string())).toString();

  // Replies.
  const QLocale locale;
  view["temperature"] = options_.temperature;
  view["temperatureText"] = locale.toString(options_.temperature, 'f', 2);
  view["topP"] = options_.topP;
  view["topPText"] = options_.topP >= 1 ? QStringLiteral("Off") : locale.toString(options_.topP, 'f', 2);
  QVariantList replies{item(QStringLiteral("No limit"), 0LL)};
  constexpr std::array<std::int64_t, 6> replyLimits{256, 512, 1024, 2048, 4096, 8192};
  for (const auto n : replyLimits) replies << item(QStringLiteral("%1 tokens").arg(grouped(n)), qlonglong(n));
  // A limit outside the list, such as 3000 from saved options, gets its own item so that it can be
  // shown as selected.
  if (options_.maxReplyTokens != 0 && std::ranges::find(replyLimits, options_.maxReplyTokens) == replyLimits.end())
    replies << item(QStringLiteral("%1 tokens").arg(grouped(options_.maxReplyTokens)),
                    qlonglong(options_.maxReplyTokens));
  view["replyItems"] = replies;
  view["replyIndex"] = indexOf(replies, qlonglong(options_.maxReplyTokens));

  // Engine.
  bool showsEngine = !mlx;
  if (mlx) {
    const auto& capabilities = state_.models.engineCapabilities();
    const auto found = capabilities.find(OrvaneCore::EngineID::mlx);
    // For MLX the section is shown only when the engine is known and reports the prompt cache
    // directory. An engine that is not listed counts as lacking it.
    showsEngine =
        found != capabilities.end() && found->second.contains(EngineKit::EngineCapabilities::promptCacheDirectory);
  }
  view["showsEngine"] = showsEngine;
  const KVQuant automatic = FitKit::FitEstimator::defaultKVQuant(hardwareOf(state_), OrvaneCore::EngineID::llamaCpp);
  QVariantList kv{
      item(QStringLiteral("Automatic (%1)").arg(qtText(std::string(OrvaneCore::rawValue(automatic)))), QString())};
  for (const KVQuant q : {KVQuant::f16, KVQuant::q8_0, KVQuant::q4_0}) {
    const QString raw = qtText(std::string(OrvaneCore::rawValue(q)));
    kv << item(raw, raw);
  }
  view["kvItems"] = kv;
  // An unset choice is looked up as empty text, which is the value of the automatic item.
  view["kvIndex"] =
      indexOf(kv, options_.kvQuant ? qtText(std::string(OrvaneCore::rawValue(*options_.kvQuant))) : QString());

  const auto& profile = info.memoryProfile;
  const bool slider = profile && profile->layers >= 1;
  view["hasLayerSlider"] = slider;
  // Compared with a set zero, because an unset count means all layers and must not read as CPU
  // only.
  view["cpuOnly"] = options_.gpuLayers == std::optional<std::int64_t>(0);
  if (slider) {
    const std::int64_t all = profile->layers;
    // Unset reads as all layers, and a stored number above the model's count is brought down to
    // it: 40 for a 32-layer model shows as "All 32".
    const std::int64_t n = std::clamp<std::int64_t>(options_.gpuLayers.value_or(all), 0, all);
    view["layers"] = qlonglong(all);
    view["gpuLayers"] = qlonglong(n);
    view["gpuLabel"] = n == all ? QStringLiteral("All %1").arg(all)
                       : n == 0 ? QStringLiteral("CPU")
                                : QStringLiteral("%1/%2").arg(n).arg(all);
    // Counts the layers left over: 20 of 32 says that the other 12 run on the CPU.
    view["gpuNote"] = n == 0 ? QStringLiteral("CPU only is much slower; it is meant for checking a graphics problem.")
                      : n < all ? QStringLiteral("The other %1 layers run on the CPU, which is slower.").arg(all - n)
                                : QString();
  }
  QVariantList cache{item(QStringLiteral("Off"), 0LL), item(QStringLiteral("64 tokens"), 64LL),
                     item(QStringLiteral("256 tokens (default)"), 256LL), item(QStringLiteral("1024 tokens"), 1024LL)};
  // An amount outside the four offered, such as 128, is added so that the list can select it.
  if (indexOf(cache, qlonglong(options_.cacheReuse)) < 0)
    cache << item(QStringLiteral("%1 tokens").arg(options_.cacheReuse), qlonglong(options_.cacheReuse));
  view["cacheItems"] = cache;
  view["cacheIndex"] = indexOf(cache, qlonglong(options_.cacheReuse));
  view["promptCacheOn"] = options_.cacheReuse > 0;
  view["flashAttention"] = options_.flashAttention;
  view["lockMemory"] = options_.lockMemory;
  return view;
}

}  // namespace OrvaneViews

#include "moc_LoadSheetModel.cpp"
