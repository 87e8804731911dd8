// A project: a folder on the user's disk under which coding sessions, and
// chats that work in that folder, are filed. The row of table `project`; its
// settings are JSON text read and written through ProjectSettings.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/settings/ProjectSettings.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

struct StoredProject {
  UUID id;
  std::string name;
  std::string rootPath;  // at most one project per path
  Date createdAt;
  Date updatedAt;  // raised by every new message in one of its threads
  std::optional<std::string> settings;
  bool allowCoding = true;
  std::optional<std::string> workspacePath;

  // A missing name becomes defaultName(rootPath); a missing updatedAt, createdAt.
  StoredProject(UUID id, std::optional<std::string> name, std::string rootPath, Date createdAt,
                std::optional<Date> updatedAt = std::nullopt, std::optional<std::string> settings = std::nullopt,
                bool allowCoding = true, std::optional<std::string> workspacePath = std::nullopt);

  // The last component of the folder path (a trailing "/" does not count), or
  // the whole path when that component is empty.
  static std::string defaultName(std::string_view rootPath);

  ProjectSettings projectSettings() const { return ProjectSettings::fromJSONText(settings); }
  void setProjectSettings(const ProjectSettings& s) { settings = s.json(); }

  bool operator==(const StoredProject&) const = default;

  // Record of table `project`.
  static constexpr std::string_view tableName = "project";
  static constexpr std::array<std::string_view, 8> columns{"id",         "name",     "root_path",    "created_at",
                                                           "updated_at", "settings", "allow_coding", "workspace_path"};
  std::vector<sql::Value> rowValues() const;
  // A NULL in id, name, root_path, created_at, updated_at or allow_coding
  // fails with sql::DecodeError.
  static StoredProject fromRow(const sql::Row& row);
};

}  // namespace ChatKit

template <>
struct std::hash<ChatKit::StoredProject> {
  std::size_t operator()(const ChatKit::StoredProject& p) const {
    return ChatKit::RecordCoding::hashFields(p.id, p.name, p.rootPath, p.createdAt, p.updatedAt, p.settings,
                                             p.allowCoding, p.workspacePath);
  }
};
