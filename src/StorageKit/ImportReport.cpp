/*
 * Turns whatever a failed registration threw into the reason text kept in an ImportReport, and
 * hashes reports. ImportReport::add passes the caught exception as an exception_ptr; that overload
 * rethrows it to recover its type and hands standard exceptions to the other, which picks the
 * wording.
 */
#include <StorageKit/ImportReport.hpp>

#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/GGUFReader.hpp>
#include <StorageKit/HashCombine.hpp>

namespace StorageKit {

namespace {

// The case as it is written in code, with its value when it carries one.
std::string caseText(const GGUFError& e) {
  using K = GGUFError::Kind;
  // There is no default label, so a compiler can warn when a Kind is added without a text.
  switch (e.kind()) {
    case K::unsupportedVersion: return "unsupportedVersion(" + std::to_string(e.number()) + ")";
    case K::invalidValueType: return "invalidValueType(" + std::to_string(e.number()) + ")";
    case K::implausibleLength: return "implausibleLength(" + std::to_string(e.number()) + ")";
    case K::unreadable: return "unreadable(\"" + e.reason() + "\")";
    case K::notGGUF: return "notGGUF";
    case K::truncated: return "truncated";
  }
  return "unknown";
}

}  // namespace

std::string skipReason(const std::exception& error) {
  // The specific types are tested before the fallback to what(), which would lose the wording
  // meant for the user.
  if (const auto* user = dynamic_cast<const OrvaneCore::UserFacingError*>(&error)) return user->message();
  if (const auto* gguf = dynamic_cast<const GGUFError*>(&error))
    return "not a readable GGUF file (" + caseText(*gguf) + ")";
  return error.what();
}

std::string skipReason(const std::exception_ptr& error) {
  // Needs a non-null pointer, since rethrowing a null exception_ptr is undefined.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return skipReason(e);
  } catch (...) {
    return "an unexpected error occurred";
  }
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::ImportReport::Skipped>::operator()(
    const StorageKit::ImportReport::Skipped& s) const noexcept {
  return StorageKit::detail::hashAll(s.path, s.reason);
}

std::size_t std::hash<StorageKit::ImportReport>::operator()(const StorageKit::ImportReport& r) const noexcept {
  // Hashing both sizes first marks where one list ends and the next begins.
  std::size_t seed = StorageKit::detail::hashAll(r.imported.size(), r.skipped.size());
  for (const auto& m : r.imported) StorageKit::detail::hashInto(seed, m);
  for (const auto& s : r.skipped) StorageKit::detail::hashInto(seed, s);
  return seed;
}
