// The transcript's rows, one per visible message, keyed by the message's id:
// a changed row is updated in place, a new message inserts one, a removed
// message removes one; the list is only reset when the order of the ids that
// remain changed. Each row carries everything its delegate draws, worked out
// by the transcript model; the streamed row alone changes while a reply
// streams.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace OrvaneViews {

class MessageListModel : public QAbstractListModel {
  Q_OBJECT
  // Known to QML as the transcript's rows, which it never names (not
  // final: the registration derives from a type it could make).
  QML_ANONYMOUS
 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    RoleRole,
    TextRole,
    StreamingRole,
    KindRole,
    ReasoningRole,
    ReasoningLabelRole,
    FoldedRole,
    ShowsBubbleRole,
    BodyRole,
    PlaceholderRole,
    FooterRole,
    DividerRole,
    SummaryOwnerRole,
    SummaryTextRole,
    SummaryExpandedRole,
    SummaryReasoningStepsRole,
    SummaryToolCallsRole,
    CompactionTitleRole,
    HandoffSummaryRole,
    AttachmentCountRole,
    ToolCallCountRole,
    CitationCountRole,
    VariantCountRole,
  };

  struct Row {
    std::string id;
    QString role;  // "user", "assistant", "tool" or "system"
    QString text;  // the shown text: the streamed text while the reply streams
    bool streaming = false;
    QString kind;  // "user", "assistant", "compaction" or "plain"
    QString reasoning;
    QString reasoningLabel;
    bool folded = false;
    bool showsBubble = true;
    QString body;  // "status", "markdown" or "placeholder"
    QString placeholder;
    QString footer;
    QString divider;       // empty: no time divider above the row
    QString summaryOwner;  // empty: no summary row above the row
    QString summaryText;
    bool summaryExpanded = false;
    qint64 summaryReasoningSteps = 0;
    qint64 summaryToolCalls = 0;
    QString compactionTitle;
    QString handoffSummary;
    int attachmentCount = 0;
    int toolCallCount = 0;
    int citationCount = 0;
    int variantCount = 1;
    bool operator==(const Row&) const = default;
  };

  explicit MessageListModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Brings the rows to `rows` with the fewest row changes.
  void apply(std::vector<Row> rows);
  // Replaces the row of the same id, when there is one, signalling only it.
  void update(const Row& row);
  const std::vector<Row>& rows() const { return rows_; }
  // The row of a message id, or -1.
  Q_INVOKABLE int indexOf(const QString& id) const;

 private:
  void reindex();

  std::vector<Row> rows_;
  std::unordered_map<std::string, int> index_;
};

}  // namespace OrvaneViews
