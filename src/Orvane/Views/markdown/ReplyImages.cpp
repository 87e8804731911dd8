/*
 * Turns the address of a picture in a reply into decoded pixels or a one-line reason.
 * readReplyImage picks the reader by scheme: a "file:" address becomes a path for
 * readBoundedRegularFile, a "data:" address is decoded in memory, and other schemes keep the
 * initial error. Both readers give bytes or an error text, and the bytes are measured once more
 * before decoding. QML reaches this through ReplyImageProvider, whose id is the address packed by
 * replyImageID and unpacked by replyImageAddress, so those two must stay inverse to each other.
 */
#include "Orvane/Views/markdown/ReplyImages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <OrvaneCore/text/TextUnits.hpp>
#include <http/RequestTarget.hpp>
#include <textcoding/Base64.hpp>

namespace OrvaneViews {

namespace {

// A broken escape gives no text, so such an address shows the placeholder.
std::string percentDecoded(std::string_view text) { return http::percentDecode(text).value_or(std::string()); }

// The local path of a "file:" address: "file:///p", "file://localhost/p" or
// "file:/p".
std::optional<std::string> filePath(std::string_view address) {
  auto rest = address.substr(5);  // after "file:"
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto host = rest.substr(0, slash);
    if (!host.empty() && OrvaneCore::TextUnits::lowercased(host) != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // The query and fragment are cut before decoding, so an escaped "?" stays in the name:
  // "/a%3Fb.png?x" gives "/a?b.png".
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto path = percentDecoded(rest);
  // open() takes a C string and would stop at the zero byte, reading another path than the one
  // named.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::variant<std::vector<std::uint8_t>, std::string> dataBytes(std::string_view address) {
  const auto comma = address.find(',');
  if (comma == std::string_view::npos) return std::string("the data address has no payload");
  const auto header = OrvaneCore::TextUnits::lowercased(address.substr(5, comma - 5));
  // The payload is measured while still encoded, before memory goes into decoding: the limit is
  // 20971520 / 3 * 4 + 12 = 27962036 characters, and a picture of exactly 20 MB needs 27962028.
  const auto payload = address.substr(comma + 1);
  // Base64 takes four characters for three bytes.
  if (static_cast<std::int64_t>(payload.size()) > maxReplyImageBytes / 3 * 4 + 4 * 3)
    return std::string("the picture is larger than 20 MB");
  if (header.ends_with(";base64")) {
    auto bytes = textcoding::base64Decode(percentDecoded(payload), textcoding::Base64Reading::lenient);
    if (!bytes) return std::string("the data address is not Base64");
    return std::move(*bytes);
  }
  const auto text = percentDecoded(payload);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> readBoundedRegularFile(const std::string& path,
                                                                            std::int64_t maxBytes) {
  // Non-blocking, so that opening a FIFO without a writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string("cannot open the picture: ") + std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // fstat asks the open descriptor, not the path, so the file that is checked is the one that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::string("cannot read the picture's file");
  if (!S_ISREG(info.st_mode)) return std::string("the picture is not a regular file");
  if (info.st_size > maxBytes) {
    // A limit of 20971520 reads "20 MB" and one of 524288 reads "512 KB".
    const bool megabytes = maxBytes % (1024 * 1024) == 0;
    return "the picture's file is larger than " + std::to_string(maxBytes / (megabytes ? 1024 * 1024 : 1024)) +
           (megabytes ? " MB" : " KB");
  }
  // The buffer is fixed at the size seen by fstat, so a file that grows meanwhile cannot pass the
  // limit. One that shrinks ends the loop with n == 0, and the resize drops the unread rest.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read the picture's file");
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::variant<images::Bitmap, std::string> readReplyImage(std::string_view address) {
  const auto scheme = OrvaneCore::TextUnits::lowercased(address.substr(0, address.find(':')));
  std::variant<std::vector<std::uint8_t>, std::string> bytes = std::string("the picture's address is not local");
  if (scheme == "file") {
    const auto path = filePath(address);
    if (!path) return std::string("the file address names no local file");
    bytes = readBoundedRegularFile(*path, maxReplyImageBytes);
  } else if (scheme == "data") {
    bytes = dataBytes(address);
  }
  if (auto* error = std::get_if<std::string>(&bytes)) return *error;
  auto& data = std::get<std::vector<std::uint8_t>>(bytes);
  // The check in dataBytes counts encoded characters, so plain text or Base64 slightly over the
  // limit can still arrive here.
  if (static_cast<std::int64_t>(data.size()) > maxReplyImageBytes)
    return std::string("the picture is larger than 20 MB");
  try {
    return images::decode(data);
  } catch (const images::DecodeError& e) {
    return std::string(e.what());
  }
}

std::string replyImageID(std::string_view address) {
  // "file:/a" encodes to "ZmlsZTovYQ==" and becomes the id "ZmlsZTovYQ".
  std::string id =
      textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()));
  for (char& c : id) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!id.empty() && id.back() == '=') id.pop_back();
  return id;
}

std::string replyImageAddress(std::string_view id) {
  auto bytes = textcoding::base64Decode(id, textcoding::Base64Reading::lenient);
  // The empty address has no known scheme, so readReplyImage answers it with an error.
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

ReplyImageProvider::ReplyImageProvider()
    : QQuickImageProvider(QQmlImageProviderBase::Image, QQmlImageProviderBase::ForceAsynchronousImageLoading) {}

QImage ReplyImageProvider::requestImage(const QString& id, QSize* size, const QSize&) {
  auto result = readReplyImage(replyImageAddress(id.toStdString()));
  // The reason is dropped here; a null image is how a provider reports failure to Qt.
  if (std::holds_alternative<std::string>(result)) return {};
  const auto& bitmap = std::get<images::Bitmap>(result);
  QImage image(bitmap.rgba.data(), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
               static_cast<qsizetype>(bitmap.width * 4), QImage::Format_RGBA8888);
  if (size) *size = image.size();
  // The QImage above only wraps the pixels of `result`, which die on return, so the caller needs a
  // deep copy.
  return image.copy();
}

}  // namespace OrvaneViews
