// Why a path that the model named was refused. The message goes back to the
// model as the tool's result, so it says what to do instead.
#pragma once

#include <stdexcept>
#include <string>

namespace AgentKit {

class PathError : public std::exception {
 public:
  enum class Kind { outsideRoot, linkOutside, gitReadOnly, notFound, notAFile, notADirectory, empty };

  static PathError outsideRoot(std::string path) { return {Kind::outsideRoot, std::move(path)}; }
  static PathError linkOutside(std::string path, std::string link, std::string target) {
    PathError e{Kind::linkOutside, std::move(path)};
    e.link_ = std::move(link);
    e.target_ = std::move(target);
    e.message_ = e.makeMessage();
    return e;
  }
  static PathError gitReadOnly(std::string relative) { return {Kind::gitReadOnly, std::move(relative)}; }
  static PathError notFound(std::string path) { return {Kind::notFound, std::move(path)}; }
  static PathError notAFile(std::string path) { return {Kind::notAFile, std::move(path)}; }
  static PathError notADirectory(std::string path) { return {Kind::notADirectory, std::move(path)}; }
  static PathError empty() { return {Kind::empty, {}}; }

  Kind kind() const { return kind_; }
  // The payload path (for linkOutside: the path as given).
  const std::string& path() const { return path_; }
  const std::string& link() const { return link_; }
  const std::string& target() const { return target_; }

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const PathError& o) const {
    return kind_ == o.kind_ && path_ == o.path_ && link_ == o.link_ && target_ == o.target_;
  }

 private:
  PathError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) { message_ = makeMessage(); }
  std::string makeMessage() const;

  Kind kind_;
  std::string path_;
  std::string link_;
  std::string target_;
  std::string message_;
};

}  // namespace AgentKit
