// The errors of decoding records from JSON: which kind of failure, where in
// the document (the coding path), and a description. Encoding has one error:
// a value that JSON cannot hold.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace LMCommon {

class DecodingError : public std::runtime_error {
 public:
  enum class Kind { dataCorrupted, keyNotFound, typeMismatch, valueNotFound };

  DecodingError(Kind kind, std::vector<std::string> codingPath, std::string description);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }
  // The key a keyNotFound error names (not part of its coding path); empty
  // for the other kinds.
  const std::string& missingKey() const { return missingKey_; }

  static DecodingError keyNotFound(std::vector<std::string> path, const std::string& key);
  static DecodingError typeMismatch(std::vector<std::string> path, const std::string& expected);
  static DecodingError dataCorrupted(std::vector<std::string> path, std::string description);

 private:
  Kind kind_;
  std::vector<std::string> codingPath_;
  std::string description_;
  std::string missingKey_;
};

class EncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace LMCommon
