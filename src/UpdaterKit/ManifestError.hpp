// The one error of the manifest path, shared by the verifier and the store.
// It has no message of its own beyond the form written to the log.
#pragma once

#include <cstdint>
#include <string>

namespace UpdaterKit {

struct ManifestError {
  enum class Kind {
    undecodable,        // text: the decoder's error
    unsupportedSchema,  // number: the schema version found
    http,               // number: the status, 0 when not an HTTP answer
    transport,          // text: the transport's description
    signatureMissing,
    signatureInvalid,
    olderThanAccepted,
    offline,
  };

  Kind kind = Kind::signatureInvalid;
  std::string text;
  std::int64_t number = 0;

  static ManifestError undecodable(std::string t) { return {Kind::undecodable, std::move(t), 0}; }
  static ManifestError unsupportedSchema(std::int64_t v) { return {Kind::unsupportedSchema, {}, v}; }
  static ManifestError http(std::int64_t status) { return {Kind::http, {}, status}; }
  static ManifestError transport(std::string t) { return {Kind::transport, std::move(t), 0}; }
  static ManifestError signatureMissing() { return {Kind::signatureMissing, {}, 0}; }
  static ManifestError signatureInvalid() { return {Kind::signatureInvalid, {}, 0}; }
  static ManifestError olderThanAccepted() { return {Kind::olderThanAccepted, {}, 0}; }
  static ManifestError offline() { return {Kind::offline, {}, 0}; }

  // The form written to the log: "signatureMissing", "unsupportedSchema(2)",
  // "http(status: 500)", "undecodable(\"...\")".
  std::string logText() const;

  bool operator==(const ManifestError&) const = default;
};

}  // namespace UpdaterKit
