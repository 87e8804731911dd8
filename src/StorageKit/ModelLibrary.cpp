/*
 * Keeps the model records in one table and answers which of them can be used now. Public
 * operations take the mutex and then use private helpers that expect it to be held, since the
 * mutex is not recursive. Registration inspects the files, builds a record and merges it with
 * earlier rows for the same id or path, then reports the new list. The back-fills pick rows that
 * lack a fact, skip those whose files cannot be reached, inspect the rest and write only the
 * columns concerned. Lookups for serving go by exact id first, then by alias.
 */
#include <StorageKit/ModelLibrary.hpp>

#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>
#include <sql/Record.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <StorageKit/ChatTemplateProbe.hpp>
#include <StorageKit/GGUFInspector.hpp>
#include <StorageKit/GGUFReader.hpp>
#include <StorageKit/MLXModelInspector.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

// Rows are decoded one by one: a row that does not decode is left out and
// never fails the read.
std::vector<LocalModel> decoded(const std::vector<sql::Row>& rows) {
  std::vector<LocalModel> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    try {
      out.push_back(LocalModel::fromRow(row));
    } catch (const sql::Error&) {}
  }
  return out;
}

// Takes the list by value: a temporary is moved in, while a named list is copied and stays usable,
// which merge relies on for its list of rows at the path.
std::optional<LocalModel> first(std::vector<LocalModel> models) {
  if (models.empty()) return std::nullopt;
  return std::move(models.front());
}

// "last_used_at IS NULL" is 0 for used rows and 1 for the others, so used rows sort first whatever
// the database does with nulls in the descending date order.
constexpr std::string_view listingOrder = "ORDER BY last_used_at IS NULL, last_used_at DESC, added_at DESC";

std::string unicodeLower(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// An empty list counts as absent weights. Otherwise one missing file is enough to fail, so a
// partly copied or partly deleted folder is not taken as usable.
bool mlxWeightsPresent(const LocalModel& m) {
  const fs::path folder(m.rootPath);
  const auto files = MLXModelInspector::weightFiles(folder);
  if (files.empty()) return false;
  for (const auto& name : files) {
    std::error_code ec;
    if (!fs::exists(folder / name, ec)) return false;
  }
  return true;
}

}  // namespace

ModelLibrary::ModelLibrary(sql::Database db, ChangeCallback onChange, VolumeEnvironment environment)
    : db_(std::move(db)), onChange_(std::move(onChange)), environment_(std::move(environment)) {}

std::vector<LocalModel> ModelLibrary::allLocked() const {
  return db_.read([](sql::Connection& c) { return decoded(sql::fetchRows<LocalModel>(c, listingOrder)); });
}

std::optional<LocalModel> ModelLibrary::modelLocked(const std::string& id) const {
  return db_.read(
      [&](sql::Connection& c) { return first(decoded(sql::fetchRows<LocalModel>(c, "WHERE id = ?", id))); });
}

// The caller must hold serial_ and have finished its write, because the list is read back from the
// database here. Without a callback the read is saved altogether.
void ModelLibrary::notifyLocked() {
  if (!onChange_) return;
  std::vector<LocalModel> models;
  try {
    models = allLocked();
  } catch (...) {
    return;  // a failed read skips the report
  }
  onChange_(models);
}

void ModelLibrary::notifyChanged() {
  std::lock_guard lock(serial_);
  notifyLocked();
}

// Joins a record with the rows that share its id or path; the caller holds serial_. If a new
// record has id A and its path is stored under id B, A takes over B's added date, B is deleted and
// A is saved.
LocalModel ModelLibrary::merge(LocalModel model) {
  model = db_.write([&](sql::Connection& c) {
    auto atPath = decoded(sql::fetchRows<LocalModel>(c, "WHERE root_path = ?", model.rootPath));
    auto sameID = first(decoded(sql::fetchRows<LocalModel>(c, "WHERE id = ?", model.id)));
    // The row with the same id takes precedence over one that only shares the path, as the source
    // of the dates to carry over.
    std::optional<LocalModel> earlier = sameID ? sameID : first(atPath);
    if (earlier) {
      model.addedAt = earlier->addedAt;
      // A last-used date brought by the new record is kept; the earlier one only fills a gap.
      if (!model.lastUsedAt) model.lastUsedAt = earlier->lastUsedAt;
    }
    // Rows with other ids at this path go before the save, so the path does not end up listed
    // under both the old and the new id. The earlier dates are already copied by now.
    for (const auto& old : atPath)
      if (old.id != model.id) c.execute("DELETE FROM local_model WHERE id = ?", old.id);
    sql::saveRecord(c, model);
    // Read back, so the caller gets the dates at the precision the
    // table keeps them.
    auto stored = first(decoded(sql::fetchRows<LocalModel>(c, "WHERE id = ?", model.id)));
    return stored ? *stored : model;
  });
  notifyLocked();
  return model;
}

LocalModel ModelLibrary::registerModel(LocalModel model) {
  std::lock_guard lock(serial_);
  return merge(std::move(model));
}

std::optional<LocalModel> ModelLibrary::model(const std::string& id) {
  std::lock_guard lock(serial_);
  return modelLocked(id);
}

std::optional<LocalModel> ModelLibrary::modelAt(const std::string& rootPath) {
  std::lock_guard lock(serial_);
  return db_.read([&](sql::Connection& c) {
    return first(decoded(sql::fetchRows<LocalModel>(c, "WHERE root_path = ?", rootPath)));
  });
}

std::vector<LocalModel> ModelLibrary::all() {
  std::lock_guard lock(serial_);
  return allLocked();
}

std::optional<LocalModel> ModelLibrary::remove(const std::string& id) {
  std::lock_guard lock(serial_);
  auto removed = db_.write([&](sql::Connection& c) {
    // Read before deleting, because the row is the return value. An id without a decodable row
    // deletes nothing and causes no report.
    auto row = first(decoded(sql::fetchRows<LocalModel>(c, "WHERE id = ?", id)));
    if (row) c.execute("DELETE FROM local_model WHERE id = ?", id);
    return row;
  });
  if (removed) notifyLocked();
  return removed;
}

// Writes the date without a report, so the callback sees the changed order only with the next
// reported change. An unknown id matches no row.
void ModelLibrary::markUsed(const std::string& id, OrvaneCore::Date at) {
  std::lock_guard lock(serial_);
  db_.write([&](sql::Connection& c) { c.execute("UPDATE local_model SET last_used_at = ? WHERE id = ?", at, id); });
}

void ModelLibrary::relocate(const std::string& id, const std::string& rootPath,
                            const std::optional<std::string>& mmprojPath) {
  std::lock_guard lock(serial_);
  std::optional<std::string> volume;
  // The recorded volume must follow the new path, or later checks would compare the new drive with
  // the old UUID. When no UUID can be read the column becomes null, which makes the check skip
  // that comparison.
  if (environment_.volumeUUID) volume = environment_.volumeUUID(fs::path(rootPath));
  db_.write([&](sql::Connection& c) {
    c.execute("UPDATE local_model SET root_path = ?, mmproj_path = ?, volume_id = ? WHERE id = ?", rootPath, mmprojPath,
              volume, id);
  });
  notifyLocked();
}

ModelAvailability ModelLibrary::availability(const std::string& id) {
  std::lock_guard lock(serial_);
  auto record = modelLocked(id);
  // An unknown id is answered like a deleted file.
  if (!record) return ModelAvailability::missingBecause(MissingReason::fileMissing());
  return availability(*record, environment_);
}

ModelAvailability ModelLibrary::availability(const LocalModel& model, const VolumeEnvironment& environment) {
  auto basic = ModelAvailability::check(model.rootPath, model.volumeID, environment);
  // The folder of an MLX model can exist without its weights, so the path check alone is not
  // enough for this format. The file listing runs only once the folder is known to be reachable.
  if (model.format != OrvaneCore::ModelFormat::mlx || !basic.isAvailable()) return basic;
  if (!mlxWeightsPresent(model)) return ModelAvailability::missingBecause(MissingReason::fileMissing());
  return basic;
}

LocalModel ModelLibrary::registerGGUF(const fs::path& file, LibrarySource source, const RegistrationContext& context) {
  // The lock is held through the inspection as well as the merge, so other library operations wait
  // while the file is read.
  std::lock_guard lock(serial_);
  auto info = GGUFInspector::inspect(file);
  return merge(LocalModel::fromGGUF(info, source, context, std::chrono::system_clock::now(), environment_));
}

LocalModel ModelLibrary::registerMLX(const fs::path& folder, LibrarySource source, const RegistrationContext& context) {
  std::lock_guard lock(serial_);
  auto info = MLXModelInspector::inspect(folder);
  return merge(LocalModel::fromMLX(info, source, context, std::chrono::system_clock::now(), environment_));
}

// --- Back-fills -------------------------------------------------------------

std::vector<LocalModel> ModelLibrary::withoutCatalogueID() const {
  return db_.read(
      [](sql::Connection& c) { return decoded(sql::fetchRows<LocalModel>(c, "WHERE catalogue_model_id IS NULL")); });
}

// Looks for the toggle in the template text: from the folder's template files for MLX, else from
// the metadata of the first shard. A missing key or a value that is not a string leaves the text
// empty, and the probe gets that.
bool ModelLibrary::templateHasThinkingToggle(const LocalModel& model) const {
  std::optional<std::string> text;
  if (model.format == OrvaneCore::ModelFormat::mlx) {
    text = MLXModelInspector::chatTemplateText(fs::path(model.rootPath));
  } else {
    const auto shards = GGUFInspector::shardURLs(fs::path(model.rootPath));
    try {
      auto header = GGUFReader::readHeader(shards.front(), false);
      if (auto v = header.value("tokenizer.chat_template"))
        if (auto s = std::get_if<std::string>(&v->value)) text = *s;
    } catch (...) {
      // An unreadable header has no template.
    }
  }
  return ChatTemplateProbe::hasThinkingToggle(text);
}

// Inspects the files again and answers only when they show something other than a plain chat
// model. Chat alone gives nothing; chat with embeddings, or no chat at all, gives the
// capabilities.
std::optional<OrvaneCore::ModelCapabilities> ModelLibrary::freshCapabilities(const LocalModel& model) const {
  OrvaneCore::ModelCapabilities caps;
  try {
    const auto now = std::chrono::system_clock::now();
    if (model.format == OrvaneCore::ModelFormat::mlx)
      caps =
          LocalModel::fromMLX(MLXModelInspector::inspect(fs::path(model.rootPath)), model.source, {}, now, environment_)
              .capabilities;
    else
      caps = LocalModel::fromGGUF(GGUFInspector::inspect(fs::path(model.rootPath)), model.source, {}, now, environment_)
                 .capabilities;
  } catch (...) {
    return std::nullopt;  // a file that no longer inspects gives no answer
  }
  if (!caps.chat || caps.embeddings || caps.rerank) return caps;
  return std::nullopt;
}

// Changes only the given keys and leaves the others in the column as they are:
// {"chat":true,"reasoning":true} edited with chat false and embeddings true keeps reasoning true.
// Returns false, with nothing written, if the row is absent, the column is null or the JSON is a
// list.
bool ModelLibrary::editCapabilities(const std::string& id, const std::vector<std::pair<std::string, bool>>& keys) {
  return db_.write([&](sql::Connection& c) {
    auto text = c.fetchOne("SELECT capabilities_json FROM local_model WHERE id = ?", id);
    if (!text) return false;
    auto stored = text->get<std::optional<std::string>>(0);
    if (!stored) return false;
    auto object = jsontext::parse(*stored);
    // Only an object or a list is a JSON document here; a bare value is
    // a damaged column.
    if (!object.is_object() && !object.is_array())
      throw nlohmann::json::parse_error::create(101, 0, "capabilities_json holds a bare JSON value", nullptr);
    if (!object.is_object()) return false;
    for (const auto& [key, value] : keys) object[key] = value;
    c.execute("UPDATE local_model SET capabilities_json = ? WHERE id = ?", object.dump(), id);
    return true;
  });
}

std::vector<std::string> ModelLibrary::backfillReasoning() {
  std::lock_guard lock(serial_);
  std::vector<std::string> written;
  for (const auto& m : withoutCatalogueID()) {
    // The stored flag is tested first, which spares disk access for rows already marked. This pass
    // only ever sets the flag to true, so it does not clear one whose template has lost the
    // toggle.
    if (m.capabilities.reasoning || !availability(m, environment_).isAvailable()) continue;
    if (templateHasThinkingToggle(m) && editCapabilities(m.id, {{"reasoning", true}})) written.push_back(m.id);
  }
  if (!written.empty()) notifyLocked();
  return written;
}

std::vector<std::string> ModelLibrary::backfillNonChatRoles() {
  std::lock_guard lock(serial_);
  std::vector<std::string> written;
  for (const auto& m : withoutCatalogueID()) {
    // Only rows still stored as plain chat are candidates. Once a row is written its chat flag is
    // false, so the next run passes over it without inspecting the files.
    if (!m.capabilities.chat || m.capabilities.embeddings || m.capabilities.rerank ||
        !availability(m, environment_).isAvailable())
      continue;
    auto fresh = freshCapabilities(m);
    if (!fresh) continue;
    // An answer from freshCapabilities already means the model is not plain chat, so chat is
    // cleared even when the fresh result still has it set. The other roles are added only where
    // the files show them.
    std::vector<std::pair<std::string, bool>> keys{{"chat", false}};
    if (fresh->embeddings) keys.emplace_back("embeddings", true);
    if (fresh->rerank) keys.emplace_back("rerank", true);
    if (editCapabilities(m.id, keys)) written.push_back(m.id);
  }
  if (!written.empty()) notifyLocked();
  return written;
}

std::vector<std::string> ModelLibrary::backfillKVLayouts() {
  std::lock_guard lock(serial_);
  auto candidates = db_.read(
      [](sql::Connection& c) { return decoded(sql::fetchRows<LocalModel>(c, "WHERE kv_layout_json IS NULL")); });
  std::vector<std::string> written;
  for (const auto& m : candidates) {
    if (!availability(m, environment_).isAvailable()) continue;
    std::optional<FitKit::ModelMemoryProfile> profile;
    try {
      profile = m.format == OrvaneCore::ModelFormat::mlx
                    ? MLXModelInspector::inspect(fs::path(m.rootPath)).memoryProfile()
                    : GGUFInspector::inspect(fs::path(m.rootPath)).memoryProfile();
    } catch (...) {
      continue;  // tried again at the next run
    }
    // A file that inspects but yields no profile gets the encoding of an empty layout. Once that
    // is stored the column is no longer null, and the row is not picked again at each run.
    auto text = LocalModel::encodeKVLayout(profile ? profile->kvLayout() : FitKit::KVLayout{});
    if (!text) continue;
    // Without a profile the row's own values are written back, so the update does not erase them.
    std::optional<std::int64_t> kvHeads = profile ? std::optional(profile->kvHeads) : m.kvHeads;
    std::optional<std::int64_t> headDim = profile ? std::optional(profile->headDim) : m.headDim;
    db_.write([&](sql::Connection& c) {
      // A row that got a layout meanwhile (a new registration) is left alone.
      c.execute(
          "UPDATE local_model SET kv_layout_json = ?, kv_heads = ?, head_dim = ?\n"
          "WHERE id = ? AND kv_layout_json IS NULL",
          *text, kvHeads, headDim, m.id);
    });
    written.push_back(m.id);
  }
  if (!written.empty()) notifyLocked();
  return written;
}

// --- Served models ----------------------------------------------------------

std::optional<LocalModel> ModelLibrary::model(const std::string& name,
                                              const std::map<std::string, std::string>& aliases) {
  std::lock_guard lock(serial_);
  // Ids match by exact case and go before aliases, so an alias cannot hide a model whose id is the
  // same text.
  if (auto exact = modelLocked(name)) return exact;
  const auto wanted = unicodeLower(name);
  // With the alias "Fast" for id "abc", the name "FAST" finds "abc". The first alias that matches
  // ends the search, even when its target has no row and the result is empty.
  for (const auto& [alias, target] : aliases)
    if (unicodeLower(alias) == wanted) return modelLocked(target);
  return std::nullopt;
}

std::vector<ServedModel> ModelLibrary::servedModels() {
  std::lock_guard lock(serial_);
  std::vector<ServedModel> served;
  // The served list keeps the order of the listing and leaves out models that cannot be reached at
  // this moment, including MLX folders with a weight file missing.
  for (const auto& m : allLocked()) {
    if (!ModelAvailability::check(m.rootPath, m.volumeID, environment_).isAvailable()) continue;
    if (m.format == OrvaneCore::ModelFormat::mlx && !mlxWeightsPresent(m)) continue;
    served.emplace_back(m);
  }
  return served;
}

}  // namespace StorageKit
