/*
 * Turns a checkpoint manifest into the short text of a list and into JSON, and reads that JSON
 * back. `summary` counts the entries by their `existed` flag and has `byteCountText` format the
 * size, while `json` and `decode` share one set of key names, so a key changed in one must change
 * in the other. An optional field that is unset is left out of the JSON, and `decode` leaves a
 * missing one unset. No state is kept between calls, and `decode` gives nothing instead of
 * throwing when the text does not fit.
 */
#include <AgentKit/checkpoints/CheckpointManifest.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/coding/JSONSlashes.hpp>
#include <jsontext/Parse.hpp>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace AgentKit {

namespace {

using Json = nlohmann::json;  // std::map objects: keys come out sorted

}  // namespace

// Divides by 1000 until the rounded number is below 1000 or the last unit is reached. A negative
// count reads "0 bytes".
std::string byteCountText(std::int64_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes <= 999) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " bytes";
  // 0 fraction digits for KB, 1 for MB, 2 from GB up, trailing zeros dropped.
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static const int digits[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (true) {
    const double scale = std::pow(10.0, digits[unit]);
    // The rounded value decides whether the unit fits, otherwise 999,950 bytes would read "1000
    // KB". It rounds to 1000 at KB, so the loop goes on with the unrounded 0.99995 MB and gives "1
    // MB".
    const double rounded = std::round(value * scale) / scale;
    if (rounded < 1000.0 || unit == 5) {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, rounded, std::chars_format::fixed, digits[unit]);
      std::string text(buffer, end);
      // Zeros are cut only behind a decimal point; without this test "500 KB" would shrink to "5
      // KB".
      if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
      }
      return text + " " + units[unit];
    }
    value /= 1000.0;
    ++unit;
  }
}

std::string CheckpointManifest::summary() const {
  std::int64_t saved = 0, created = 0;
  for (const auto& f : files) (f.existed ? saved : created) += 1;
  std::vector<std::string> parts;
  if (saved > 0)
    parts.push_back(std::to_string(saved) + (saved == 1 ? " file" : " files") + " saved (" + byteCountText(bytes) +
                    ")");
  if (created > 0) parts.push_back(std::to_string(created) + " new " + (created == 1 ? "file" : "files"));
  if (parts.empty()) return "Empty";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += " \u00B7 " + parts[i];
  return out;
}

std::string CheckpointManifest::json() const {
  Json files = Json::array();
  for (const auto& f : this->files) {
    Json entry = {{"rel_path", f.relPath}, {"existed", f.existed}};
    if (f.sha256) entry["sha256"] = *f.sha256;
    if (f.mode) entry["mode"] = *f.mode;
    if (f.afterSha256) entry["after_sha256"] = *f.afterSha256;
    if (f.blob) entry["blob"] = *f.blob;
    files.push_back(std::move(entry));
  }
  Json tree = {{"seq", seq},
               {"created_at", OrvaneCore::iso8601Text(createdAt)},
               {"label", label},
               {"files", std::move(files)},
               {"bytes", bytes}};
  // Invalid UTF-8, which a file name may contain, is replaced with U+FFFD; the default handler
  // would throw and the manifest would not be written.
  return OrvaneCore::escapingSlashes(tree.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::optional<CheckpointManifest> CheckpointManifest::decode(std::string_view text) {
  try {
    Json tree = jsontext::parse(text);
    if (!tree.is_object()) return std::nullopt;
    CheckpointManifest m;
    // A missing key or a value of another type throws here and in the reads below, and the catch
    // at the end turns that into nothing.
    const auto& date = tree.at("created_at").get_ref<const std::string&>();
    if (date.find('.') != std::string::npos) return std::nullopt;
    auto parsed = OrvaneCore::parseISO8601(date);
    if (!parsed) return std::nullopt;
    m.createdAt = *parsed;
    m.seq = tree.at("seq").get<std::int64_t>();
    m.label = tree.at("label").get<std::string>();
    m.bytes = tree.at("bytes").get<std::int64_t>();
    // `get` also converts a fractional number by cutting it off, so the stored type is checked
    // separately: 3.7 would otherwise pass as 3.
    if (!tree.at("seq").is_number_integer() || !tree.at("bytes").is_number_integer()) return std::nullopt;
    for (const auto& entry : tree.at("files")) {
      File f;
      f.relPath = entry.at("rel_path").get<std::string>();
      f.existed = entry.at("existed").get<bool>();
      if (auto it = entry.find("sha256"); it != entry.end()) f.sha256 = it->get<std::string>();
      if (auto it = entry.find("mode"); it != entry.end()) {
        if (!it->is_number_integer()) return std::nullopt;
        f.mode = it->get<int>();
      }
      if (auto it = entry.find("after_sha256"); it != entry.end()) f.afterSha256 = it->get<std::string>();
      if (auto it = entry.find("blob"); it != entry.end()) f.blob = it->get<std::string>();
      m.files.push_back(std::move(f));
    }
    // The loop above also runs over the values of an object, and not at all over an empty one, so
    // only this check rejects `files` written as `{}`.
    if (!tree.at("files").is_array()) return std::nullopt;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace AgentKit
