// Agent packages: one file that carries a custom agent to another computer
// (its name, its whole definition text and its avatar picture), read back as a
// draft with no tool that runs unasked and no working folder. And the
// ready-made agent templates shipped with the application.
#pragma once

#include <AgentKit/agents/AgentDraft.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

class CustomAgent;

struct AgentPackage {
  struct Image {
    std::string name;  // the picture's file name
    std::vector<std::uint8_t> data;
    bool operator==(const Image&) const = default;
  };

  class PackageError : public std::exception {
   public:
    enum class Kind { newerVersion, notAnAgent, tooLarge, noInstructions };
    explicit PackageError(Kind kind, std::int64_t version = 0);
    Kind kind() const { return kind_; }
    std::int64_t version() const { return version_; }  // newerVersion only
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const PackageError& o) const { return kind_ == o.kind_ && version_ == o.version_; }

   private:
    Kind kind_;
    std::int64_t version_;
    std::string text_;
  };

  static constexpr std::string_view fileExtension = "orvaneagent";
  static constexpr std::string_view formatName = "orvane-agent";
  static constexpr std::size_t maxImageBytes = 524288;
  static constexpr std::size_t maxMarkdownBytes = 65536;
  // The largest package file that is read at all.
  static constexpr std::uintmax_t maxFileBytes = 1179648;
  static constexpr std::string_view imageExtensions[] = {"png", "jpg", "jpeg", "gif", "heic", "webp"};

  std::string format{formatName};
  std::int64_t version = 1;
  std::string name;      // as it stood in the library, not cleaned
  std::string markdown;  // the whole definition file
  std::optional<Image> avatarImage;

  AgentPackage(std::string name, std::string markdown, std::optional<Image> avatarImage = std::nullopt);
  // A library agent with its file and, when it has one of at most 512 KiB,
  // its avatar picture. Throws what reading the agent's file throws.
  explicit AgentPackage(const CustomAgent& agent);
  // A package file's bytes; throws PackageError.
  static AgentPackage decode(std::string_view data);

  // Pretty-printed JSON, keys sorted, "/" unescaped, the picture in Base64.
  std::string encoded() const;

  // Refuses (tooLarge) a package file over 1,179,648 bytes before it is read;
  // file-system errors are thrown as they are.
  static void checkFileSize(const std::filesystem::path& file);

  // The package as a draft under `name`: allow rules and the working folder
  // removed, the avatar renamed for the picture carried or dropped when it
  // names a picture that did not come along. Throws noInstructions.
  AgentDraft draft(const std::string& name) const;
  // The same under the package's own name, cleaned.
  AgentDraft draft() const;

  // Writes the picture into `folder` when the draft names it as its avatar
  // under the draft's own name; true when a file was written. Throws
  // file-system errors.
  bool writeAvatar(const AgentDraft& draft, const std::filesystem::path& folder) const;

  static bool isImageFileName(std::string_view name);
  static std::string avatarFileName(std::string_view agentName, std::string_view imageName);
  static bool isAvatarFileName(std::string_view name);

  bool operator==(const AgentPackage&) const = default;
};

// A ready-made agent definition delivered with the application.
struct AgentTemplate {
  std::string name;
  std::string markdown;

  AgentDraft draft() const;
  // The templates of a JSON array; empty when it cannot be decoded.
  static std::vector<AgentTemplate> list(std::string_view json);
  // The application's "agent-templates.json", read once; empty when missing.
  static const std::vector<AgentTemplate>& bundled();

  bool operator==(const AgentTemplate&) const = default;
};

}  // namespace AgentKit
