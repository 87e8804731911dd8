// What the download status, the capability chips and the downloads list show,
// worked out as data from the root state: the texts, symbols, fills, buttons
// and enabling rules of each row. The QML draws these maps as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QVariantList>
#include <QVariantMap>

#include <DownloadKit/DownloadJob.hpp>
#include <FitKit/FitLabel.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>

namespace Orvane {
class AppState;
class LibraryFlow;
struct EngineInstallProgress;
}  // namespace Orvane

namespace OrvaneViews {

// The separator of the parts of a status line.
inline constexpr const char* middleDot = " \u00B7 ";

// Whether a model load is under way (the status line shows its progress).
bool anyModelLoading(const Orvane::AppState& state);
// "runsGreat", "runsOK", "tight" or "tooBig", as the fit badge takes it.
const char* fitBadgeName(FitKit::FitLabel label);

// The live progress when it knows a size, else the job's own counts; 0
// without a size; capped at 1.
double downloadFraction(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live);

// The short (list) or full status of one unfinished download:
// {jobID, kind: waiting|checking|progress|paused|failed, text, fraction,
//  percent, barWidth, barFill: green|yellow, help, button: pause|resume|retry,
//  buttonTitle, buttonSize: small|regular}.
QVariantMap downloadStatusFace(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live,
                               bool compact);

// "Small for coding" for a model with coding or tools whose parameter count
// (a count of 0 is unknown) is below 3.5 billion or, without a count, whose
// download is below 2,100,000,000 bytes.
std::optional<std::string> chipsSmallNote(const OrvaneCore::ModelCapabilities& capabilities,
                                          std::optional<std::uint64_t> downloadBytes, std::optional<double> paramsB);
// [{title, symbol, tint}] in table order, chat never; tint "card" or "#rrggbb".
QVariantList capabilityChips(const OrvaneCore::ModelCapabilities& capabilities);
// {chips, smallNote (empty for none)}.
QVariantMap capabilityChipsFace(const OrvaneCore::ModelCapabilities& capabilities,
                                std::optional<std::uint64_t> downloadBytes, std::optional<double> paramsB);

// The small-for-coding note of a download, from its catalogue model or its
// registration (else a chat model), its name's parameter count and the
// sizes of its files that are not projectors.
std::optional<std::string> smallForCodingNote(const Orvane::AppState& state, const Orvane::LibraryFlow& library,
                                              const DownloadKit::DownloadRequest& request);

// The status line of a downloads-list row.
std::string downloadStatusLine(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live);
// One downloads-list row: {id, title, smallNote, symbol, symbolFill,
// showsBar, barFill, fraction, statusLine, failed, buttons: [{title, action,
// kind, enabled, help}], loaded, confirmTitle, confirmMessage, confirmButton,
// keepButton}. Actions: pause, resume, confirmCancel, load.
QVariantMap downloadRowFace(const Orvane::AppState& state, const Orvane::LibraryFlow& library,
                            const DownloadKit::DownloadJob& job);
// {engine, title, fraction, detail}.
QVariantMap engineInstallFace(const Orvane::EngineInstallProgress& progress);
// {content: unavailable|empty|list, canClearFinished, engines, jobs}.
QVariantMap downloadsListFace(const Orvane::AppState& state, const Orvane::LibraryFlow& library);

}  // namespace OrvaneViews
