/*
 * Keeps secrets as base64 text in one JSON file, two levels deep: service, then account. Reading,
 * writing and removing take the mutex, then the file lock, and load the whole file afresh, so
 * changes made by other processes are seen. A change is made in the loaded map and saved whole
 * before the locks are released. The constructor secures the folder first, as the lock file lives
 * in it.
 */
#include <sys/FileSecretStore.hpp>

#include <jsontext/Parse.hpp>

#include <sys/FileUtil.hpp>
#include <sys/StoreFile.hpp>

#include <textcoding/Base64.hpp>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace sys {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void failWith(int status, const std::string& message) { throw SecretStoreFailure(status, message); }

// Runs `body`, turning file errors into the store's failure. Messages carry
// paths and system texts only, never a value.
template <class F>
auto guarded(F&& body) {
  try {
    return body();
  } catch (const std::system_error& e) {  // filesystem errors included
    failWith(e.code().value(), e.what());
  }
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path folder, std::string service)
    : folder_(std::move(folder)), service_(std::move(service)) {
  guarded([&] {
    secureFolder();
    // A copy of the secrets that a crash left half-way is not kept around.
    FileLock fileLock(folder_ / "secrets.lock");
    // The lock keeps this from deleting a temporary file that another process is still writing in
    // save.
    removeStaleTemporaries(file());
  });
}

void FileSecretStore::secureFolder() {
  fs::create_directories(folder_.parent_path());
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
    failWith(errno, "cannot create the secrets folder " + folder_.string());
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the S_ISDIR test
  // even when it points to a folder of this user.
  if (::lstat(folder_.c_str(), &st) != 0) failWith(errno, "cannot inspect " + folder_.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    failWith(EPERM, "the secrets folder is not a folder of this user: " + folder_.string());
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder_.c_str(), 0700) != 0)
    failWith(errno, "cannot restrict " + folder_.string());
  auto path = file();
  // On first use there is no file yet and nothing to check; save creates it with mode 0600.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      failWith(EPERM, "the secrets file is not a file of this user: " + path.string());
    if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0)
      failWith(errno, "cannot restrict " + path.string());
  }
}

FileSecretStore::Items FileSecretStore::load() {
  Items items;
  auto text = readFileIfExists(file());
  if (!text) return items;
  // Text that does not parse becomes a null value, which is not an object and so is treated like a
  // wrong structure.
  auto json = jsontext::tryParse(*text).value_or(nlohmann::json());
  bool valid = json.is_object();
  if (valid) {
    for (const auto& [service, accounts] : json.items()) {
      if (!accounts.is_object()) {
        valid = false;
        break;
      }
      for (const auto& [account, value] : accounts.items()) {
        // One bad value condemns the whole file. The break leaves only the inner loop, but valid
        // stays false and the items gathered so far are dropped.
        if (!value.is_string() || !textcoding::base64Decode(value.get<std::string>())) {
          valid = false;
          break;
        }
        items[service][account] = value.get<std::string>();
      }
    }
  }
  if (!valid) {
    // Kept aside (still 0600) under a name of its own rather than
    // overwritten by the next write; no value of it is ever logged.
    setAsideDamagedFile(file(), "not a secrets file", {});
    return {};
  }
  return items;
}

void FileSecretStore::save(const Items& items) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [service, accounts] : items) {
    // Skipping empty services lets a service vanish from the file once its last account is
    // removed.
    if (accounts.empty()) continue;
    for (const auto& [account, value] : accounts) json[service][account] = value;
  }
  writeFileAtomically(file(), json.dump(2) + "\n", 0600);
}

std::optional<Data> FileSecretStore::read(const std::string& account) {
  checkAccount(account);
  return guarded([&]() -> std::optional<Data> {
    std::lock_guard lock(mutex_);
    FileLock fileLock(folder_ / "secrets.lock");
    auto items = load();
    auto s = items.find(service_);
    if (s == items.end()) return std::nullopt;
    auto a = s->second.find(account);
    if (a == s->second.end()) return std::nullopt;
    return textcoding::base64Decode(a->second);
  });
}

void FileSecretStore::write(const Data& value, const std::string& account) {
  checkAccount(account);
  guarded([&] {
    std::lock_guard lock(mutex_);
    FileLock fileLock(folder_ / "secrets.lock");
    auto items = load();
    items[service_][account] = textcoding::base64Encode(value);
    save(items);
  });
}

void FileSecretStore::remove(const std::string& account) {
  checkAccount(account);
  guarded([&] {
    std::lock_guard lock(mutex_);
    FileLock fileLock(folder_ / "secrets.lock");
    auto items = load();
    auto s = items.find(service_);
    // With nothing erased there is nothing to save; removing an unknown account is not an error.
    if (s == items.end() || s->second.erase(account) == 0) return;
    save(items);
  });
}

}  // namespace sys
