#include <AgentKit/project/ProjectInstructions.hpp>

#include <AgentKit/project/SecretFiles.hpp>
#include <textcoding/UTF8.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <fcntl.h>
#include <sys/stat.h>

namespace AgentKit {

namespace {

bool sameTime(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// A cut prefix may end inside a multi-byte sequence; drop that tail.
std::string_view withoutBrokenTail(std::string_view bytes) {
  std::size_t back = 0;
  while (back < 4 && back < bytes.size() && (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80)
    ++back;
  if (back < bytes.size() && static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) >= 0xC0)
    return bytes.substr(0, bytes.size() - 1 - back);
  return bytes;
}

}  // namespace

std::optional<ProjectInstructions::Loaded> ProjectInstructions::load() {
  struct Choice {
    std::string name;
    std::string path;
    std::optional<timespec> mtime;
  };
  std::optional<Choice> choice;
  for (const char* name : fileNames) {
    struct stat st {};
    if (::fstatat(root_.descriptor(), name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    choice = Choice{name, root_.path() + "/" + name, st.st_mtim};
    break;
  }

  std::lock_guard guard(lock_);
  if (!choice) {
    cachedPath_.reset();
    cachedMtime_.reset();
    cachedValue_.reset();
    return std::nullopt;
  }
  if (cachedPath_ == choice->path && sameTime(cachedMtime_, choice->mtime) && cachedValue_) return cachedValue_;

  // Only a regular file that resolves inside the project is read, and only a
  // bounded prefix of it: a FIFO would block the turn, a link out of the
  // project could put someone's keys into the prompt.
  std::optional<BoundedRead> read;
  try {
    auto resolved = root_.resolve(choice->name, false);
    // An instructions file that links to ".env" would put its passwords
    // into every prompt.
    if (!SecretFiles::isSecret(resolved.relative))
      read = readRegularFile(root_.descriptor(), resolved.relative, maxReadBytes);
  } catch (const PathError&) {}
  ++reads_;
  if (!read) return std::nullopt;
  std::string_view bytes = read->bytes;
  if (!read->complete) bytes = withoutBrokenTail(bytes);
  if (!textcoding::isValidUTF8(bytes)) return std::nullopt;

  // A cut read is trimmed at its start only: its true end lies further on.
  auto text = OrvaneCore::TextUnits::trimmed(bytes);
  if (!read->complete && !text.empty()) text = bytes.substr(static_cast<std::size_t>(text.data() - bytes.data()));
  if (text.empty()) {
    cachedPath_ = choice->path;
    cachedMtime_ = choice->mtime;
    cachedValue_.reset();
    return std::nullopt;
  }

  auto characters = OrvaneCore::TextUnits::characters(text);
  // The last character of a cut read may be missing its combining marks.
  if (!read->complete && !characters.empty()) characters.pop_back();
  const bool truncated = characters.size() > maxCharacters || !read->complete;
  std::string content;
  std::size_t count = 0;
  if (truncated) {
    std::size_t keep = std::min(characters.size(), maxCharacters);
    for (std::size_t i = 0; i < keep; ++i) content += characters[i];
    content += truncationNote;
    count = keep + OrvaneCore::TextUnits::characterCount(truncationNote);
  } else {
    content = std::string(text);
    count = characters.size();
  }
  Loaded loaded{choice->name, std::move(content), std::max(1, static_cast<int>((count + 3) / 4)), truncated};
  cachedPath_ = choice->path;
  cachedMtime_ = choice->mtime;
  cachedValue_ = loaded;
  return loaded;
}

std::size_t ProjectInstructions::readCount() const {
  std::lock_guard guard(lock_);
  return reads_;
}

}  // namespace AgentKit
