// The bounds that every document reader keeps on hostile input, beyond the
// byte budgets of the archives, and the error a reader ends with when a
// document would take more: a document type declaration (Office, OpenDocument
// and EPUB parts never carry one, and its entities would be expanded again on
// every reference), more XML elements than any real document has, or an
// archive that inflates past its byte budget.
#pragma once

#include <cstdint>
#include <exception>

namespace ChatKit {

namespace DocumentLimits {
// XML elements walked over all the parts of one document: many times those
// of a long book, so that only a document built to exhaust the reader meets it.
inline constexpr std::int64_t maxElements = 8'000'000;
// Cells of a workbook's tables as laid out, the empty cells that pad a row
// out to its last cell and every row out to the widest one included.
inline constexpr std::int64_t maxTableCells = 2'000'000;
}  // namespace DocumentLimits

class DocumentLimitError : public std::exception {
 public:
  enum class Kind { declaresEntities, tooManyElements, tooManyBytes };
  explicit DocumentLimitError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;
  bool operator==(const DocumentLimitError& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

}  // namespace ChatKit
