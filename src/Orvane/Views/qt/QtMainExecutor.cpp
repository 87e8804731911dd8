#include <Orvane/Views/qt/QtMainExecutor.hpp>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace OrvaneViews {

namespace {

// One posted job, delivered as an event so that Qt keeps the order of posts
// and discards the job when the receiver is deleted first.
class JobEvent final : public QEvent {
 public:
  static QEvent::Type kind() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  explicit JobEvent(std::function<void()> job) : QEvent(kind()), job(std::move(job)) {}
  std::function<void()> job;
};

}  // namespace

struct QtMainExecutor::Receiver final : QObject {
  explicit Receiver(QtMainExecutor& owner) : owner(owner) {}
  bool event(QEvent* event) override {
    if (event->type() != JobEvent::kind()) return QObject::event(event);
    auto* job = static_cast<JobEvent*>(event);
    CurrentScope scope(&owner);
    job->job();
    return true;
  }
  QtMainExecutor& owner;
};

QtMainExecutor::QtMainExecutor() : receiver_(std::make_unique<Receiver>(*this)) {}

QtMainExecutor::~QtMainExecutor() = default;

void QtMainExecutor::post(std::function<void()> job) {
  QCoreApplication::postEvent(receiver_.get(), new JobEvent(std::move(job)));
}

}  // namespace OrvaneViews
