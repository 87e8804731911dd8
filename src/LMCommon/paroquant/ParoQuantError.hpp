// The one error type of the rotation-quantised ("paroquant") load path: its
// configuration test, the layer installation and the loader raise it, each
// case with its payload and its fixed description.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace LMCommon {

class ParoQuantError : public std::runtime_error {
 public:
  enum class Kind {
    missingTensor,
    invalidTensorShape,
    rotationLayerNotFound,
    rotationLayerTypeMismatch,
    rotationLayerPatchFailed,
    unsupportedRotationGeometry,
    missingConfig,
    unsupportedModel,
  };

  static ParoQuantError missingTensor(std::string key);
  static ParoQuantError invalidTensorShape(std::string key, std::vector<std::int64_t> expected,
                                           std::vector<std::int64_t> actual);
  static ParoQuantError rotationLayerNotFound(std::string path);
  static ParoQuantError rotationLayerTypeMismatch(std::string path, std::string actualType);
  static ParoQuantError rotationLayerPatchFailed(std::string path);
  static ParoQuantError unsupportedRotationGeometry(std::string path, std::string reason);
  static ParoQuantError missingConfig();
  static ParoQuantError unsupportedModel();

  Kind kind() const { return kind_; }
  // The key or the path the case names (empty for the two without one).
  const std::string& subject() const { return subject_; }
  // invalidTensorShape only.
  const std::vector<std::int64_t>& expected() const { return expected_; }
  const std::vector<std::int64_t>& actual() const { return actual_; }
  // rotationLayerTypeMismatch: the type; unsupportedRotationGeometry: the reason.
  const std::string& detail() const { return detail_; }

 private:
  ParoQuantError(Kind kind, std::string subject, std::string detail, std::vector<std::int64_t> expected,
                 std::vector<std::int64_t> actual, const std::string& description);
  Kind kind_;
  std::string subject_;
  std::string detail_;
  std::vector<std::int64_t> expected_;
  std::vector<std::int64_t> actual_;
};

// [8, 1024]: the elements between brackets, separated by ", ".
std::string bracketedList(const std::vector<std::int64_t>& values);

}  // namespace LMCommon
