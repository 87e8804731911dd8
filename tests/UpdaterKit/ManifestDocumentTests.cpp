/*
 * Checks how a manifest's bytes become a usable object, in two layers. The decoder tests cover
 * accepted spellings, optional members and the faults that reject a whole document. The verifier
 * tests cover the step before it: the signature is checked over the exact bytes, then the document
 * is decoded, and last its schema number is checked. That order decides which error a caller sees,
 * and a counting decoder proves that badly signed bytes are not parsed.
 */
#include <UpdaterKit/EngineManifest.hpp>
#include <UpdaterKit/ManifestVerifier.hpp>

#include <atomic>

#include <gtest/gtest.h>

#include "ManifestFixtures.hpp"

namespace UpdaterKit {
namespace {

using fixtures::manifestDocument;
using fixtures::manifestEngine;
using fixtures::manifestRelease;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using OrvaneCore::SemanticVersion;

// The decoding error's text, or "" when the document decodes.
std::string documentFailure(const std::string& json) {
  try {
    EngineManifest::decode(json);
    return "";
  } catch (const OrvaneCore::DecodingError& e) {
    // An error without text becomes "?", since an empty result would read as a successful decode.
    // Exceptions of other types are not caught and fail the test.
    return e.description().empty() ? "?" : e.description();
  }
}

// Wraps one release in an otherwise valid document under "mlx". Both at() calls throw if the
// decoder dropped the engine or the release, so a test can't pass on a default value.
EngineManifest::Release onlyRelease(const std::string& release) {
  const auto m = EngineManifest::decode(manifestDocument(R"("mlx": )" + manifestEngine(release)));
  return m.engines.at("mlx").releases.at(0);
}

TEST(EngineManifestDocument, DecodesTheWholeDocumentWithSnakeAndCamelKeys) {
  // The two engines mix snake and camel case on purpose, and the release carries members the
  // decoder doesn't know, which must not make it fail.
  const std::string json = R"({"schemaVersion": 1, "generated_at": "2026-03-01T10:00:00.250+02:00",
    "engines": {
      "llama.cpp": {"displayName": "llama.cpp server", "engineAPI": 1, "releases": [
        {"version": "b12600", "released_at": "March", "min_app_version": "1.2", "channel": "beta",
         "archive": {"url": "https://example.invalid/l.tar.gz", "sizeBytes": 18446744073709551615, "sha256": "AB"},
         "executable": "bin/llama-server", "notes": "n", "supports_architectures": ["llama", "qwen2"],
         "unknown_member": {"ignored": true}}]},
      "mlx": {"display_name": "MLX", "engineAPI": 1, "releases": []}}})";
  const auto m = EngineManifest::decode(json);
  EXPECT_EQ(m.schemaVersion, 1);
  // 10:00 at offset +02:00 is 08:00 UTC, and the fraction of a second is kept.
  EXPECT_EQ(m.generatedAt, *OrvaneCore::parseISO8601("2026-03-01T08:00:00.250Z"));
  ASSERT_EQ(m.engines.size(), 2u);
  const auto& llama = *m.engine(EngineID::llamaCpp);
  EXPECT_EQ(llama.displayName, "llama.cpp server");
  const auto& r = llama.releases.at(0);
  EXPECT_EQ(r.version, EngineVersion::build(12600));
  // The release date stays plain text, so "March" is accepted here, while `generated_at` must be a
  // full timestamp.
  EXPECT_EQ(r.releasedAt, "March");
  // Missing parts of a version count as zero: "1.2" gives 1.2.0.
  EXPECT_EQ(r.minAppVersion, (SemanticVersion{1, 2, 0, {}}));
  EXPECT_EQ(r.minMacOS, std::nullopt);
  EXPECT_EQ(r.channel, EngineManifest::Channel::beta());
  // The largest unsigned 64-bit value. Reading the size through a signed integer or a double would
  // not preserve it.
  EXPECT_EQ(r.archive.sizeBytes, 18446744073709551615ull);
  // The decoder keeps the hash as written and checks neither its length nor its letter case.
  EXPECT_EQ(r.archive.sha256, "AB");
  EXPECT_EQ(r.executable, "bin/llama-server");
  EXPECT_EQ(r.supportsArchitectures, (std::vector<std::string>{"llama", "qwen2"}));
  EXPECT_TRUE(m.engine(EngineID::mlx)->releases.empty());
}

TEST(EngineManifestDocument, EdgeCasesOfKeysEnginesAndValues) {
  // Only an unknown engine, with a value no engine object could be.
  const auto unknown = EngineManifest::decode(manifestDocument(R"("ollama": [1, "x"])"));
  // An unknown engine is skipped without looking at its value. The same kind of fault under a
  // known name fails the document, as the "malformed known engine" case below shows.
  EXPECT_TRUE(unknown.engines.empty());
  // One engine listed: the other is absent.
  const auto llamaOnly = EngineManifest::decode(manifestDocument(R"("llama.cpp": )" + manifestEngine("")));
  // An engine that isn't listed gives a null pointer, so callers must test the result before using
  // it.
  EXPECT_EQ(llamaOnly.engine(EngineID::mlx), nullptr);
  EXPECT_NE(llamaOnly.engine(EngineID::llamaCpp), nullptr);

  // "engineAPI" and "minMacOS" match only as written.
  EXPECT_NE(documentFailure(manifestDocument(R"("mlx": )" + manifestEngine("", R"("engine_api": 1)"))), "");
  // The misspelt key is ignored like any unknown member, and as this minimum is optional the
  // release decodes without it. A misspelt "engineAPI" fails instead, because that member is
  // required.
  EXPECT_EQ(onlyRelease(manifestRelease("1.0.0", "stable", R"(, "min_mac_os": "15")")).minMacOS, std::nullopt);
  EXPECT_EQ(onlyRelease(manifestRelease("1.0.0", "stable", R"(, "minMacOS": "15")")).minMacOS,
            (SemanticVersion{15, 0, 0, {}}));
  // An explicit null counts the same as a missing member.
  EXPECT_EQ(onlyRelease(manifestRelease("1.0.0", "stable", R"(, "minAppVersion": null)")).minAppVersion, std::nullopt);

  // Schema 2 decodes; refusing it is the verifier's.
  EXPECT_EQ(EngineManifest::decode(manifestDocument("", "2026-03-01T10:00:00Z", 2)).schemaVersion, 2);

  // A channel name the code has no constant for is kept as text and doesn't fail the document.
  EXPECT_EQ(onlyRelease(manifestRelease("1.0.0", "nightly")).channel.rawValue, "nightly");
  const auto bundled = onlyRelease(manifestRelease("bundled-b4000"));
  // The prefix sets a flag but takes no part in equality: "bundled-b4000" equals plain build 4000.
  EXPECT_TRUE(bundled.version.isBundled);
  EXPECT_EQ(bundled.version, EngineVersion::build(4000));
  // The leading "v" is dropped and the missing patch number filled with zero, giving 1.2.0.
  EXPECT_EQ(onlyRelease(manifestRelease("v1.2")).version, EngineVersion(EngineVersion::Value::semantic({1, 2, 0, {}})));
  EXPECT_EQ(onlyRelease(R"({"version": "1.0.0", "channel": "stable",
      "archive": {"url": "https://e.invalid/a", "sizeBytes": 0, "sha256": ""}})")
                .archive.sizeBytes,
            0u);
}

// One bad value anywhere in a known engine rejects the whole document, not just the release that
// holds it.
TEST(EngineManifestDocument, StructuralFaultsFailTheDocument) {
  const std::string noChannel =
      R"({"version": "1.0.0", "archive": {"url": "https://e.invalid/a", "size_bytes": 1, "sha256": ""}})";
  const std::string negativeSize =
      R"({"version": "1.0.0", "channel": "stable", "archive": {"url": "https://e.invalid/a", "size_bytes": -1, "sha256": ""}})";
  const std::string badURL =
      R"({"version": "1.0.0", "channel": "stable", "archive": {"url": "not a url", "size_bytes": 1, "sha256": ""}})";
  struct Case {
    std::string name;
    std::string document;
    // Text the error must contain. An empty string is found in any text, so those cases only
    // require that decoding fails.
    std::string inText;
  } cases[] = {
      {"missing channel", manifestDocument(R"("mlx": )" + manifestEngine(noChannel)), ""},
      {"four-part version", manifestDocument(R"("mlx": )" + manifestEngine(manifestRelease("1.2.3.4"))),
       "Invalid engine version 1.2.3.4"},
      {"negative size", manifestDocument(R"("mlx": )" + manifestEngine(negativeSize)), ""},
      {"URL that does not parse", manifestDocument(R"("mlx": )" + manifestEngine(badURL)), ""},
      {"date without a time", manifestDocument("", "2026-03-01"), ""},
      {"date without a zone", manifestDocument("", "2026-03-01T10:00:00"), ""},
      {"engines not an object", R"({"schema_version": 1, "generated_at": "2026-03-01T10:00:00Z", "engines": []})", ""},
      {"no engines", R"({"schema_version": 1, "generated_at": "2026-03-01T10:00:00Z"})", ""},
      {"malformed known engine", manifestDocument(R"("mlx": 3)"), ""},
      {"bad app minimum",
       manifestDocument(R"("mlx": )" +
                        manifestEngine(manifestRelease("1.0.0", "stable", R"(, "min_app_version": "one")"))),
       "Invalid version one"},
  };
  for (const auto& c : cases) {
    const auto failure = documentFailure(c.document);
    EXPECT_NE(failure, "") << c.name;
    EXPECT_NE(failure.find(c.inText), std::string::npos) << c.name << ": " << failure;
  }
}

// --- The verifier ---

struct VerifierRig {
  fixtures::SigningKey key;
  std::string document = manifestDocument(R"("mlx": )" + manifestEngine(manifestRelease("1.0.0")));

  // The error of a verification, or nullopt when it passes.
  std::optional<ManifestError> failure(const ManifestVerifier& verifier, std::string_view manifest,
                                       std::optional<std::string_view> signature) {
    // Only ManifestError is turned into a result. Any other exception leaves the helper and fails
    // the test, so a wrong error type can't pass for an expected one.
    try {
      verifier.verifiedManifest(manifest, signature);
      return std::nullopt;
    } catch (const ManifestError& e) {
      return e;
    }
  }
  std::optional<ManifestError> failure(std::string_view manifest, std::optional<std::string_view> signature) {
    return failure(key.verifier(), manifest, signature);
  }
};

TEST(ManifestVerifier, SignatureFormsAndTheirFaults) {
  VerifierRig rig;
  const auto& doc = rig.document;
  // The same signature in its two accepted forms: Base64 text here and the 64 raw bytes below.
  const std::string text = rig.key.signature(doc);
  const std::string raw = rig.key.rawSignature(doc);
  const auto invalid = ManifestError::signatureInvalid();
  const auto missing = ManifestError::signatureMissing();

  EXPECT_EQ(rig.failure(doc, text), std::nullopt);
  EXPECT_EQ(rig.failure(doc, raw), std::nullopt);
  // White space around the text form is trimmed, so a signature file may end in a line break. A
  // break inside the text, as in the split after 40 characters below, is refused.
  EXPECT_EQ(rig.failure(doc, text + "\n"), std::nullopt);
  EXPECT_EQ(rig.failure(doc, "  " + text + " \r\n"), std::nullopt);
  EXPECT_EQ(rig.failure(doc, text.substr(0, 40) + "\n" + text.substr(40)), invalid);
  EXPECT_EQ(rig.key.verifier().verifiedManifest(doc, text), EngineManifest::decode(doc));

  // 63 and 65 bytes in Base64.
  const std::string short63 =
      textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), 63));
  // The raw signature has 64 bytes, so one added byte makes 65. The temporary string lives until
  // the end of this full expression, long enough for the encoder to read through the span.
  const std::string long65 =
      textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>((raw + "x").data()), 65));
  EXPECT_EQ(rig.failure(doc, short63), invalid);
  EXPECT_EQ(rig.failure(doc, long65), invalid);
  // An empty signature is reported as missing, the same as none at all, and not as invalid.
  EXPECT_EQ(rig.failure(doc, ""), missing);
  EXPECT_EQ(rig.failure(doc, std::nullopt), missing);
  // One byte more than what was signed.
  EXPECT_EQ(rig.failure(doc + "\n", text), invalid);
  // 64 printable bytes are taken raw, never as text.
  EXPECT_EQ(rig.failure(doc, std::string(64, 'A')), invalid);
  // A raw signature is never trimmed as text would be: find a document whose
  // signature ends in a byte that is white space in text.
  for (int i = 0;; ++i) {
    // Trailing spaces leave the JSON valid but change the signed bytes, so each round gives
    // another signature. The loop has no upper limit and stops at the first one ending in a space,
    // line feed or tab. If the verifier trimmed raw bytes, 63 would be left and the check would
    // fail.
    const auto variant = manifestDocument("", "2026-03-01T10:00:00Z") + std::string(i, ' ');
    const auto rawSig = rig.key.rawSignature(variant);
    if (rawSig.back() != ' ' && rawSig.back() != '\n' && rawSig.back() != '\t') continue;
    EXPECT_EQ(rig.failure(variant, rawSig), std::nullopt);
    break;
  }
  // Another key.
  EXPECT_EQ(rig.failure(fixtures::SigningKey().verifier(), doc, text), invalid);
}

TEST(ManifestVerifier, DocumentFaultsComeOnlyAfterTheSignature) {
  VerifierRig rig;
  std::atomic<int> parsed{0};
  // Counts before decoding, so a document that fails to decode is counted too.
  const auto counting = rig.key.verifier().withDecoder([&parsed](std::string_view json) {
    ++parsed;
    return EngineManifest::decode(json);
  });
  // Signs whatever it is given, so the signature passes and the error must come from the document.
  auto signedFailure = [&](const std::string& doc) { return rig.failure(counting, doc, rig.key.signature(doc)); };

  EXPECT_EQ(signedFailure("not json")->kind, ManifestError::Kind::undecodable);
  // The schema number is fine but the date is missing. The error's log text must name that member,
  // so the cause can be found from a log.
  const auto incomplete = signedFailure(R"({"schema_version": 1, "engines": {}})");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->kind, ManifestError::Kind::undecodable);
  EXPECT_NE(incomplete->logText().find("generated"), std::string::npos) << incomplete->logText();
  // The schema check refuses numbers on either side of the supported one, here 2 and 0, and the
  // error carries the number found.
  EXPECT_EQ(signedFailure(manifestDocument("", "2026-03-01T10:00:00Z", 2)), ManifestError::unsupportedSchema(2));
  EXPECT_EQ(signedFailure(manifestDocument("", "2026-03-01T10:00:00Z", 0)), ManifestError::unsupportedSchema(0));
  // The four correctly signed documents above: bad JSON, missing date, schema 2 and schema 0.
  EXPECT_EQ(parsed.load(), 4);

  // Bad signatures are never parsed, whatever the document holds.
  const auto schema2 = manifestDocument("", "2026-03-01T10:00:00Z", 2);
  // A real signature by the right key, but over one byte more than the document. Had the document
  // been looked at first, the answer would be unsupportedSchema(2).
  EXPECT_EQ(rig.failure(counting, schema2, rig.key.signature(schema2 + " ")), ManifestError::signatureInvalid());
  EXPECT_EQ(rig.failure(counting, "not json", std::string(64, 'x')), ManifestError::signatureInvalid());
  EXPECT_EQ(rig.failure(counting, "not json", std::nullopt), ManifestError::signatureMissing());
  // Still four, so none of the three calls above reached the decoder.
  EXPECT_EQ(parsed.load(), 4);
}

TEST(ManifestVerifier, KeysFromTextAndTheBuildWithoutAKey) {
  VerifierRig rig;
  // The public key must survive the way through Base64 text: it verifies the rig's signature and
  // compares equal to the original.
  const auto fromText = ManifestVerifier::fromBase64(rig.key.publicKeyText());
  EXPECT_EQ(rig.failure(fromText, rig.document, rig.key.signature(rig.document)), std::nullopt);
  EXPECT_EQ(fromText.publicKey(), rig.key.publicKey);

  // Caught by hand to check which ManifestError it is, not just its type. ADD_FAILURE marks the
  // test as failed when nothing is thrown.
  try {
    ManifestVerifier::fromBase64("not base64!");
    ADD_FAILURE() << "a key text that is not Base64 was taken";
  } catch (const ManifestError& e) {
    EXPECT_EQ(e, ManifestError::signatureInvalid());
  }
  // "AAAA" is valid Base64 but decodes to just three bytes. A key of the wrong length gives
  // std::invalid_argument, unlike text that isn't Base64, so callers have two exception types to
  // handle.
  EXPECT_THROW(ManifestVerifier::fromBase64("AAAA"), std::invalid_argument);

  // The test build carries no maker's key: nothing verifies.
  const ManifestVerifier builtIn;
  EXPECT_FALSE(builtIn.publicKey());
  // The signature itself is correct. Without a key the verifier refuses it as invalid instead of
  // letting the document through.
  EXPECT_EQ(rig.failure(builtIn, rig.document, rig.key.signature(rig.document)), ManifestError::signatureInvalid());
}

// Fixes the exact log text. Kinds without details give their bare name; the others add the detail
// in parentheses, with text in quotes and the HTTP status labelled. Anything that searches the
// logs for these forms depends on them staying the same.
TEST(ManifestVerifier, LogForms) {
  EXPECT_EQ(ManifestError::signatureMissing().logText(), "signatureMissing");
  EXPECT_EQ(ManifestError::signatureInvalid().logText(), "signatureInvalid");
  EXPECT_EQ(ManifestError::olderThanAccepted().logText(), "olderThanAccepted");
  EXPECT_EQ(ManifestError::offline().logText(), "offline");
  EXPECT_EQ(ManifestError::unsupportedSchema(2).logText(), "unsupportedSchema(2)");
  EXPECT_EQ(ManifestError::http(500).logText(), "http(status: 500)");
  EXPECT_EQ(ManifestError::undecodable("bad").logText(), "undecodable(\"bad\")");
  EXPECT_EQ(ManifestError::transport("refused").logText(), "transport(\"refused\")");
}

}  // namespace
}  // namespace UpdaterKit
