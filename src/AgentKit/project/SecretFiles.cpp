#include <AgentKit/project/SecretFiles.hpp>

#include <OrvaneCore/text/TextUnits.hpp>
#include <sys/PathPieces.hpp>

#include <array>
#include <unordered_set>
#include <vector>

namespace AgentKit::SecretFiles {

namespace {

const std::unordered_set<std::string_view>& secretNames() {
  static const std::unordered_set<std::string_view> names{
      ".netrc",           ".npmrc",          ".pypirc",          ".pgpass",
      ".htpasswd",        "id_rsa",          "id_dsa",           "id_ecdsa",
      "id_ed25519",       "credentials",     "credentials.json", "secrets.json",
      "secrets.yaml",     "secrets.yml",     "secrets.toml",     "service-account.json",
      "terraform.tfvars", ".git-credentials"};
  return names;
}

const std::unordered_set<std::string_view>& secretExtensions() {
  static const std::unordered_set<std::string_view> extensions{
      "pem", "key", "p12", "pfx", "keystore", "jks", "mobileprovision", "tfstate"};
  return extensions;
}

const std::unordered_set<std::string_view>& exemptEnvEndings() {
  static const std::unordered_set<std::string_view> endings{"example", "sample",   "template",
                                                            "dist",    "defaults", "schema"};
  return endings;
}

constexpr std::array<std::string_view, 3> secretFolders{".ssh", ".aws", ".gnupg"};

constexpr std::array<std::string_view, 21> places{
    ".ssh", ".gnupg", ".aws", ".azure", ".config/gcloud", ".docker", ".kube", ".config/gh", ".netrc", ".pgpass",
    ".git-credentials", ".config/git/credentials", ".local/share/keyrings", ".password-store", ".pki",
    // Browser profiles: saved passwords, cookies and session tokens.
    ".mozilla", ".config/google-chrome", ".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge",
    ".config/vivaldi"};

}  // namespace

bool isSecret(std::string_view path) {
  std::vector<std::string> parts;
  for (auto piece : sys::pathPieces(path)) parts.push_back(OrvaneCore::TextUnits::lowercased(piece));
  if (parts.empty()) return false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    for (auto folder : secretFolders)
      if (parts[i] == folder) return true;

  std::string_view name = parts.back();
  if (name == ".env" || name == ".envrc") return true;
  if (name.starts_with(".env.")) return !exemptEnvEndings().contains(name.substr(5));
  if (name.ends_with(".env")) return true;
  if (secretNames().contains(name)) return true;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  if (!secretExtensions().contains(name.substr(dot + 1))) return false;
  return !(name.ends_with(".pub.pem") || name.ends_with(".pub.key"));
}

std::span<const std::string_view> homePlaces() { return places; }

std::string refusalMessage(std::string_view path) {
  return "'" + std::string(path) +
         "' looks like it holds secrets (passwords, tokens or keys), so the agent doesn't read it. "
         "Ask the user for the specific value or setting name you need.";
}

}  // namespace AgentKit::SecretFiles
