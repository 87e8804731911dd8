/*
 * Packs an agent into JSON text and turns such text back into a draft. On the way out the agent's
 * definition file is read afresh, a small enough picture beside it is attached, and the result is
 * encoded. On the way in the file size is to be checked first, because decoding sets no limit on
 * the text as a whole; then come decoding, the draft and, last, the avatar file. Decoding looks at
 * shape, version and sizes only. The definition is parsed when the draft is made, which is also
 * where allow rules and the working folder are dropped.
 */
#include <AgentKit/agents/AgentPackage.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <AgentKit/agents/AgentBuilder.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/agents/ShippedResources.hpp>
#include <AgentKit/tools/ToolRules.hpp>
#include <sys/FileDescriptor.hpp>
#include <sys/FileUtil.hpp>
#include <jsontext/Parse.hpp>
#include <textcoding/Base64.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace AgentKit {

namespace {

namespace fs = std::filesystem;
namespace T = DefinitionText;
using nlohmann::json;

std::string packageErrorText(AgentPackage::PackageError::Kind kind, std::int64_t version) {
  using K = AgentPackage::PackageError::Kind;
  switch (kind) {
    case K::newerVersion:
      return "This agent file was made by a newer Orvane (format " + std::to_string(version) +
             "). Update Orvane to open it.";
    case K::notAnAgent: return "This isn't an Orvane agent file.";
    case K::tooLarge: return "The agent is longer than 64 KB.";
    case K::noInstructions: return "The agent file has no instructions.";
  }
  return {};
}

// The bytes of a regular file of at most `maxBytes` bytes; nothing for
// anything else (a FIFO is never opened for reading).
std::optional<std::vector<std::uint8_t>> readPackagePicture(const fs::path& path, std::size_t maxBytes) {
  // The check before opening keeps devices and FIFOs from being opened at all. The entry can
  // change in between, so the open does not block and the opened file is checked again.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const sys::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The spare byte tells a file at the limit from a longer one: with a limit of 524288, a longer
  // file fills byte 524289 and is refused, without trusting the size that stat gave.
  std::vector<std::uint8_t> bytes(maxBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    // A signal can interrupt the read before any byte arrives; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > maxBytes) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

std::string packageLowercasedASCII(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The extension of a file name read as a path, lower-cased, without the point.
std::string imageExtensionOf(std::string_view name) {
  // "Cat.PNG" gives "png". A name such as ".png" has no extension by the rules of std::filesystem
  // and gives an empty text.
  auto extension = fs::path(std::string(name)).extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return packageLowercasedASCII(std::move(extension));
}

bool isPackageImageExtension(std::string_view extension) {
  // The comparison is exact, so the extension must already be lower-case and without its point.
  return std::find(std::begin(AgentPackage::imageExtensions), std::end(AgentPackage::imageExtensions), extension) !=
         std::end(AgentPackage::imageExtensions);
}

std::string fileStemOf(std::string_view name) { return fs::path(std::string(name)).stem().string(); }

// Null means the key is absent; a key holding JSON null still gives a pointer. The pointer leads
// into `object` and is valid only as long as that lives.
const json* packageMember(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

AgentPackage::PackageError::PackageError(Kind kind, std::int64_t version)
    : kind_(kind), version_(version), text_(packageErrorText(kind, version)) {}

AgentPackage::AgentPackage(std::string name, std::string markdown, std::optional<Image> avatarImage)
    : name(std::move(name)), markdown(std::move(markdown)), avatarImage(std::move(avatarImage)) {}

AgentPackage::AgentPackage(const CustomAgent& agent) : name(agent.name()) {
  // The file's own text is packed, not the agent's loaded fields, since those have already lost
  // what a project file may not bring.
  const auto& file = agent.fileURL();
  auto text = T::readTextFile(file);
  if (!text) {
    std::error_code ec;
    if (!fs::exists(file, ec))
      throw fs::filesystem_error("The agent's file does not exist", file,
                                 std::make_error_code(std::errc::no_such_file_or_directory));
    throw std::runtime_error("The agent's file \"" + file.filename().string() + "\" could not be read as text.");
  }
  markdown = std::move(*text);
  const auto& avatar = agent.options().avatar;
  // The avatar option need not name a picture. When it does, the picture is looked up beside the
  // definition file, and one that is too large or unreadable is left out without an error; draft()
  // then drops the avatar name.
  if (avatar && isImageFileName(*avatar)) {
    const auto picture = file.parent_path() / *avatar;
    if (auto bytes = readPackagePicture(picture, maxImageBytes))
      avatarImage = Image{picture.filename().string(), std::move(*bytes)};
  }
}

AgentPackage AgentPackage::decode(std::string_view data) {
  using K = PackageError::Kind;
  const auto parsed = jsontext::tryParse(data);
  if (!parsed || !parsed->is_object()) throw PackageError(K::notAnAgent);
  const json& document = *parsed;
  const auto* format = packageMember(document, "format");
  const auto* version = packageMember(document, "version");
  const auto* name = packageMember(document, "name");
  const auto* markdown = packageMember(document, "markdown");
  // Shape is checked before meaning, so a file with a missing or mistyped field is notAnAgent even
  // if its version number is higher than 1.
  if (!format || !format->is_string() || !version || !version->is_number_integer() || !name || !name->is_string() ||
      !markdown || !markdown->is_string())
    throw PackageError(K::notAnAgent);
  // Values above INT64_MAX would wrap in the signed conversion below: 9223372036854775808 would
  // become negative and slip past the test for a newer version.
  if (version->is_number_unsigned() && version->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
    throw PackageError(K::notAnAgent);
  std::optional<Image> image;
  // A null picture counts as no picture, but a malformed one refuses the whole package.
  if (const auto* picture = packageMember(document, "avatarImage"); picture && !picture->is_null()) {
    if (!picture->is_object()) throw PackageError(K::notAnAgent);
    const auto* bytes = packageMember(*picture, "data");
    const auto* imageName = packageMember(*picture, "name");
    if (!bytes || !bytes->is_string() || !imageName || !imageName->is_string()) throw PackageError(K::notAnAgent);
    auto decoded = textcoding::base64Decode(bytes->get_ref<const std::string&>());
    if (!decoded) throw PackageError(K::notAnAgent);
    image = Image{imageName->get<std::string>(), std::move(*decoded)};
  }

  // The format name is tested before the version, so that a foreign file with a high version
  // number is not reported as a newer agent file.
  if (format->get_ref<const std::string&>() != formatName) throw PackageError(K::notAnAgent);
  const auto number = version->get<std::int64_t>();
  if (number > 1) throw PackageError(K::newerVersion, number);
  // Both limits are inclusive and count bytes: 65536 bytes of Markdown pass and 65537 do not. The
  // picture is measured after Base64 decoding.
  if (markdown->get_ref<const std::string&>().size() > maxMarkdownBytes) throw PackageError(K::tooLarge);
  if (image && image->data.size() > maxImageBytes) throw PackageError(K::tooLarge);

  // The constructor fills in the current format and version; the values read are then put in their
  // place, so encoding again keeps them.
  AgentPackage package(name->get<std::string>(), markdown->get<std::string>(), std::move(image));
  package.format = format->get<std::string>();
  package.version = number;
  return package;
}

std::string AgentPackage::encoded() const {
  json document = json::object();
  document["format"] = format;
  document["version"] = version;
  document["name"] = name;
  document["markdown"] = markdown;
  if (avatarImage)
    document["avatarImage"] = json{{"data", textcoding::base64Encode(avatarImage->data)}, {"name", avatarImage->name}};
  // dump throws json::type_error if a string is not valid UTF-8.
  return document.dump(2);
}

void AgentPackage::checkFileSize(const fs::path& file) {
  // Padded Base64 turns a picture of 524288 bytes into 699052 characters; with 65536 bytes of
  // Markdown that makes 764588, which leaves room for JSON escapes and the name.
  if (fs::file_size(file) > maxFileBytes) throw PackageError(PackageError::Kind::tooLarge);
}

AgentDraft AgentPackage::draft(const std::string& newName) const {
  AgentDraft result(newName, AgentFile(markdown));
  if (result.instructions.empty()) throw PackageError(PackageError::Kind::noInstructions);
  // The rules make a round trip through their parsed form so that only allow rules and entries
  // without a tool name go; the other rules stay in force for the imported agent.
  auto rules = ToolRules::fromText(result.approvals);
  std::erase_if(rules.byTool, [](const auto& entry) { return entry.second == ToolRule::allow || entry.first.empty(); });
  result.approvals = rules.text();
  result.options.folder.reset();
  // The carried picture decides the avatar, whatever the definition named: "Cat.JPG" under the
  // name "helper" becomes "helper-avatar.jpg". Without a picture, only an avatar that is an image
  // file name is cleared.
  if (avatarImage)
    result.options.avatar = avatarFileName(newName, avatarImage->name);
  else if (result.options.avatar && isImageFileName(*result.options.avatar))
    result.options.avatar.reset();
  return result;
}

AgentDraft AgentPackage::draft() const { return draft(AgentBuilder::cleanName(name)); }

bool AgentPackage::writeAvatar(const AgentDraft& forDraft, const fs::path& folder) const {
  const auto& avatar = forDraft.options.avatar;
  if (!avatarImage || !avatar || !isAvatarFileName(*avatar)) return false;
  // The draft may have been renamed since draft() chose the avatar name. For " Helper " the stem
  // must be "helper-avatar", in lower case as it stands; otherwise nothing is written, which keeps
  // the picture from landing under another agent's name.
  const auto expected = OrvaneCore::TextUnits::lowercased(T::trimWhitespace(forDraft.name)) + "-avatar";
  if (fileStemOf(*avatar) != expected) return false;
  fs::create_directories(folder);
  const auto& bytes = avatarImage->data;
  sys::writeFileAtomically(folder / *avatar,
                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return true;
}

bool AgentPackage::isImageFileName(std::string_view fileName) {
  // The extension test sees only the last path component, so without this check "../cat.png" would
  // count as a file name.
  if (fileName.find('/') != std::string_view::npos) return false;
  return isPackageImageExtension(imageExtensionOf(fileName));
}

std::string AgentPackage::avatarFileName(std::string_view agentName, std::string_view imageName) {
  auto extension = imageExtensionOf(imageName);
  // An unlisted or missing extension falls back to png, so that the result still passes
  // isImageFileName when the agent name has no slash.
  if (!isPackageImageExtension(extension)) extension = "png";
  return std::string(agentName) + "-avatar." + extension;
}

bool AgentPackage::isAvatarFileName(std::string_view fileName) {
  if (!isImageFileName(fileName) || fileName.starts_with(".") ||
      fileName.find_first_of("\\:") != std::string_view::npos)
    return false;
  // "helper-avatar.png" passes, while "-avatar.png" has no agent name before the suffix and fails.
  // The suffix is also spelled out in avatarFileName and writeAvatar, and the three must agree.
  const auto stem = fileStemOf(fileName);
  static constexpr std::string_view suffix = "-avatar";
  return stem.ends_with(suffix) && stem.size() > suffix.size();
}

// Unlike a package's draft, nothing is removed here and empty instructions do not throw.
AgentDraft AgentTemplate::draft() const { return AgentDraft(name, AgentFile(markdown)); }

std::vector<AgentTemplate> AgentTemplate::list(std::string_view text) {
  std::vector<AgentTemplate> templates;
  try {
    const auto document = jsontext::parse(text);
    if (!document.is_array()) return {};
    for (const auto& item : document) {
      // One bad item discards the whole list, including templates already collected, so a caller
      // never gets part of it.
      if (!item.is_object()) return {};
      const auto* name = packageMember(item, "name");
      const auto* markdown = packageMember(item, "markdown");
      if (!name || !name->is_string() || !markdown || !markdown->is_string()) return {};
      templates.push_back({name->get<std::string>(), markdown->get<std::string>()});
    }
  } catch (const json::exception&) {
    return {};
  }
  return templates;
}

const std::vector<AgentTemplate>& AgentTemplate::bundled() {
  // The static is initialised once, even with several threads calling. An empty result from a
  // missing or unreadable file is kept too, until the process ends.
  static const std::vector<AgentTemplate> templates = [] {
    auto file = shippedResource("agent-templates.json");
    if (!file) return std::vector<AgentTemplate>{};
    // The limit is 4 << 20, or 4194304 bytes.
    auto text = T::readTextFile(*file, 4u << 20);
    return text ? list(*text) : std::vector<AgentTemplate>{};
  }();
  return templates;
}

}  // namespace AgentKit
