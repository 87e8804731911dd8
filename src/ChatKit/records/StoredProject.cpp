/*
 * Builds project records and carries them to and from their table row. The constructor fills in a
 * missing name and update time; rows go through it too, but always supply both, so a stored name
 * is never replaced by the default.
 */
#include <ChatKit/records/StoredProject.hpp>

#include <utility>

#include <ChatKit/store/ChatMigrations.hpp>

namespace ChatKit {

// Members are initialised in declaration order, name before rootPath, so defaultName reads the
// parameter before it is moved away. Declaring rootPath first would break this. An empty name
// counts as given and stays empty.
StoredProject::StoredProject(UUID id, std::optional<std::string> name, std::string rootPath, Date createdAt,
                             std::optional<Date> updatedAt, std::optional<std::string> settings, bool allowCoding,
                             std::optional<std::string> workspacePath)
    : id(id),
      name(name ? std::move(*name) : defaultName(rootPath)),
      rootPath(std::move(rootPath)),
      createdAt(createdAt),
      updatedAt(updatedAt.value_or(createdAt)),
      settings(std::move(settings)),
      allowCoding(allowCoding),
      workspacePath(std::move(workspacePath)) {}

// The "chat.v3" back-fill names its projects by the same rule.
std::string StoredProject::defaultName(std::string_view rootPath) {
  return ChatMigrations::defaultProjectName(rootPath);
}

// Same order as `columns`; settings go out as their stored text.
std::vector<sql::Value> StoredProject::rowValues() const {
  return sql::makeArguments(id, name, rootPath, createdAt, updatedAt, settings, allowCoding, workspacePath);
}

StoredProject StoredProject::fromRow(const sql::Row& row) {
  return StoredProject(row.get<UUID>("id"), row.get<std::string>("name"), row.get<std::string>("root_path"),
                       row.get<Date>("created_at"), row.get<Date>("updated_at"),
                       RecordCoding::optionalColumn<std::string>(row, "settings"), row.get<bool>("allow_coding"),
                       RecordCoding::optionalColumn<std::string>(row, "workspace_path"));
}

}  // namespace ChatKit
