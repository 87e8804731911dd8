/*
 * Establishes who signed a build folder and that its contents match the signed list. Control runs
 * through verify: it reads the two signature files, has checkedSigner test the signature over the
 * list's raw bytes, and only then parses those bytes and walks the folder with checkContents. The
 * public key comes from the build itself, so a valid signature alone says nothing about who
 * signed; that rests on the identifier derived from the key and compared with the expected one at
 * the very end. Rejections travel as Failure exceptions.
 */
#include "UpdaterKit/CodeSignature.hpp"

#include <jsontext/Parse.hpp>

#include <sodium.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <textcoding/Base64.hpp>

#include "UpdaterKit/FileHash.hpp"
#include "sys/Sha256.hpp"

namespace UpdaterKit::CodeSignature {

namespace fs = std::filesystem;

namespace {

// Gives nullopt both when the file cannot be opened and when reading breaks off. The bytes are
// read in binary mode and left unaltered, because the signature is computed over exactly these
// bytes.
std::optional<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

struct FileList {
  std::map<std::string, std::string> files;  // relative path -> lower-case hex digest
  std::map<std::string, std::string> links;  // relative path -> target
};

// Reads the list into two sorted maps. An unreadable document, a section that is not an object or
// a value that is not text rejects the whole list, so a partly decoded one never reaches
// checkContents.
FileList decodeList(const std::string& bytes) {
  FileList list;
  const auto document = jsontext::parseOrDiscarded(bytes);
  const auto text = [](const nlohmann::json& object, const char* key, std::map<std::string, std::string>& into) {
    // An absent section counts as empty: a build without symbolic links needs no "links" key.
    // checkContents then refuses any link it meets as not covered.
    if (!object.contains(key)) return true;
    const auto& members = object.at(key);
    if (!members.is_object()) return false;
    for (const auto& [path, value] : members.items()) {
      if (!value.is_string()) return false;
      into.emplace(path, value.get<std::string>());
    }
    return true;
  };
  if (!document.is_object() || !text(document, "files", list.files) || !text(document, "links", list.links))
    throw Failure::invalid(std::string(listFileName) + " is not a file list");
  return list;
}

// The signer's public key, once its signature over the list holds.
std::array<std::uint8_t, 32> checkedSigner(const std::string& list, const std::string& signatureFile) {
  const auto document = jsontext::parseOrDiscarded(signatureFile);
  // Folds each way a field can be unusable (no object, no such key, not text) into nullopt, so
  // that one test below handles them all.
  const auto field = [&](const char* key) -> std::optional<std::vector<std::uint8_t>> {
    if (!document.is_object() || !document.contains(key) || !document.at(key).is_string()) return std::nullopt;
    return textcoding::base64Decode(document.at(key).get<std::string>());
  };
  const auto key = field("public_key");
  const auto signature = field("signature");
  // The sizes must be settled before verification: the library takes bare pointers and reads a
  // fixed 32 bytes of key and 64 of signature. The copy into the 32-byte array relies on the same
  // test.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES || !signature || signature->size() != crypto_sign_BYTES)
    throw Failure::invalid(std::string(signatureFileName) + " is malformed");
  // A repeated start returns 1, not an error, so each call may go through here; only a negative
  // result is a failure.
  if (sodium_init() < 0) throw Failure::invalid("the signature library did not start");
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                                  key->data()) != 0)
    throw Failure::invalid("the signature of " + std::string(listFileName) + " does not verify");
  std::array<std::uint8_t, 32> out{};
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

// Every entry below `folder` against the list: nothing unlisted, nothing
// missing, every digest and link target as listed.
void checkContents(const fs::path& folder, const FileList& list) {
  std::set<std::string> seenFiles, seenLinks;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end;
  if (ec) throw Failure::invalid(folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw Failure::invalid(folder.string() + ": " + ec.message());
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(folder).generic_string();
    const auto status = it->symlink_status(ec);
    if (ec) throw Failure::invalid(relative + ": " + ec.message());
    // Links are tested first, on a status that does not follow them. The iterator does not descend
    // into linked folders either, so a link is judged by its target text alone, whatever it points
    // to.
    if (fs::is_symlink(status)) {
      const auto listed = list.links.find(relative);
      if (listed == list.links.end()) throw Failure::invalid(relative + " is not covered by the signature");
      // The left side runs first and sets ec, so a link that cannot be read is rejected even if
      // the empty result happened to equal the listed target.
      if (fs::read_symlink(path, ec).string() != listed->second || ec)
        throw Failure::invalid(relative + " links elsewhere than signed");
      seenLinks.insert(relative);
    } else if (fs::is_directory(status)) {
      continue;
    } else if (fs::is_regular_file(status)) {
      // The list cannot contain its own digest, nor that of the signature made over it. Only the
      // two at the top are exempt: the same name in a subfolder has a longer relative path and
      // must be listed.
      if (relative == listFileName || relative == signatureFileName) continue;
      const auto listed = list.files.find(relative);
      if (listed == list.files.end()) throw Failure::invalid(relative + " is not covered by the signature");
      std::string digest;
      try {
        digest = sys::sha256FileHex(path);
      } catch (const std::exception& e) {
        throw Failure::invalid(relative + " cannot be read");
      }
      std::string expected = listed->second;
      // The computed digest is lower-case hex, so a list written with upper-case digits has to be
      // folded before the comparison.
      for (auto& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (digest != expected) throw Failure::invalid(relative + " was modified after signing");
      seenFiles.insert(relative);
    } else {
      throw Failure::invalid(relative + " is not a file, folder or link");
    }
  }
  // The walk only proves that what exists is listed. This pass covers the other direction: a
  // listed path the walk did not meet as the same kind of entry, file or link, counts as missing.
  for (const auto& [path, digest] : list.files)
    if (!seenFiles.contains(path)) throw Failure::invalid(path + " is missing");
  for (const auto& [path, target] : list.links)
    if (!seenLinks.contains(path)) throw Failure::invalid(path + " is missing");
}

}  // namespace

bool isWellFormed(std::string_view identifier) {
  if (identifier.size() != 10) return false;
  for (char c : identifier)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string identifier(std::span<const std::uint8_t, 32> publicKey) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const auto digest = sha256(std::string_view(reinterpret_cast<const char*>(publicKey.data()), publicKey.size()));
  // Ten base32 characters take the digest's first 50 bits.
  std::string out;
  std::uint64_t bits = 0;
  for (int i = 0; i < 7; ++i) bits = bits << 8 | digest[i];  // 56 bits
  // Takes five bits at a time from the top: the shift runs from 51 down to 6, so the lowest 6 of
  // the 56 bits go unused. A digest starting F8 00 gives 11111 = 31, hence '7', and then 00000,
  // hence 'A'.
  for (int i = 0; i < 10; ++i) out += alphabet[(bits >> (51 - 5 * i)) & 31];
  return out;
}

std::optional<std::string> verify(const fs::path& folder, const std::optional<std::string>& expected) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Failure::invalid(folder.string() + " is not a folder");
  if (expected && !isWellFormed(*expected)) throw Failure::invalid("bad Team ID " + *expected);
  const bool hasList = fs::exists(folder / listFileName, ec);
  const bool hasSignature = fs::exists(folder / signatureFileName, ec);
  if (!hasList && !hasSignature) throw Failure::unsignedCode();
  if (!hasList) throw Failure::invalid(std::string(listFileName) + " is missing");
  if (!hasSignature) throw Failure::invalid(std::string(signatureFileName) + " is missing");
  const auto list = readWhole(folder / listFileName);
  const auto signature = readWhole(folder / signatureFileName);
  if (!list || !signature) throw Failure::invalid("the signature files cannot be read");

  // The signature is tested before the list is parsed, so entries are acted on only once the
  // signed bytes are known to be unchanged.
  const auto signer = checkedSigner(*list, *signature);
  checkContents(folder, decodeList(*list));
  std::string found = identifier(signer);
  // Reached only when the build is intact, so requirementFailed means a sound build by another
  // signer. Without an expected signer, whichever key signed is accepted and its identifier
  // returned.
  if (expected && found != *expected) throw Failure::requirementFailed(found);
  return found;
}

}  // namespace UpdaterKit::CodeSignature
