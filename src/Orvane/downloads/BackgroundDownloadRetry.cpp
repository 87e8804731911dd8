/*
 * Decides after each failure whether to schedule a retry, wait for the network or give up. The
 * owner passes the retry in with the failure, and a retry that fails must be reported again for
 * the next pause to begin. Network readings are kept as they come but published only from the
 * start on. A cancel both removes the timer and outdates a retry already posted, and the network's
 * return begins the count anew.
 */
#include <Orvane/downloads/BackgroundDownloadRetry.hpp>

namespace Orvane {

using OrvaneCore::UserFacingError;
using Case = OrvaneCore::UserFacingError::Case;

BackgroundDownloadRetry::BackgroundDownloadRetry(conc::Executor& main, conc::Clock& clock,
                                                 sys::NetworkPathMonitor::Factory monitors)
    : main_(main), clock_(clock), monitors_(std::move(monitors)) {}

BackgroundDownloadRetry::~BackgroundDownloadRetry() { cancelTimer(); }

void BackgroundDownloadRetry::start() {
  if (started_) return;
  started_ = true;
  if (monitors_) {
    // The monitor holds only a weak reference, so it neither keeps this object alive nor touches
    // it after its end.
    std::weak_ptr<BackgroundDownloadRetry> weak = weak_from_this();
    conc::Executor& main = main_;
    monitor_ = monitors_([weak, &main](bool online) {
      main.post([weak, online] {
        if (const auto self = weak.lock()) self->networkReading(online);
      });
    });
  }
  // A reading taken before the start was only stored; it is published here.
  updateOnline();
}

void BackgroundDownloadRetry::networkReading(bool online) {
  pathOnline_ = online;
  if (started_) updateOnline();
}

void BackgroundDownloadRetry::updateOnline() {
  // Repeated readings stop here, so a second "online" neither resets the count nor calls the owner
  // again.
  if (pathOnline_ == isOnline()) return;
  isOnline.set(pathOnline_);
  if (!pathOnline_) return;
  // The reset comes before the callback, so a download the owner resumes there starts with all its
  // retries.
  reset();
  if (onOnline) onOnline();
}

void BackgroundDownloadRetry::cancelTimer() {
  ++generation_;
  if (timer_) clock_.cancel(*timer_);
  timer_.reset();
}

void BackgroundDownloadRetry::reset() {
  cancelTimer();
  attempts.set(0);
  gaveUp.set(false);
}

bool BackgroundDownloadRetry::isRetryable(const UserFacingError& error) {
  switch (error.kind()) {
    case Case::offline: return true;
    case Case::downloadFailed: {
      const auto* reason = std::get_if<std::string>(&error.payload());
      if (!reason) return true;
      // The reasons are matched by their wording, including the curly apostrophe. If those
      // messages change elsewhere, these failures would count as retryable.
      return reason->find("isn’t on Hugging Face any more") == std::string::npos &&
             reason->find("isn’t a model Orvane can read") == std::string::npos;
    }
    default: return false;
  }
}

void BackgroundDownloadRetry::handleFailure(const UserFacingError& error, std::function<void()> retry) {
  // A new failure replaces a pending retry, so at most one timer is held.
  cancelTimer();
  if (!isRetryable(error)) {
    gaveUp.set(true);
    return;
  }
  // Offline and known to be: the network's return resumes the download.
  if (error.kind() == Case::offline && !isOnline()) return;
  const std::int64_t done = attempts();
  // The first failure finds 0 retries done and waits 10 seconds, the fifth finds 4 and waits 600;
  // a sixth finds 5 and gives up.
  if (done >= static_cast<std::int64_t>(pauses.size())) {
    gaveUp.set(true);
    return;
  }
  attempts.set(done + 1);
  // Taken after the cancel above, so it matches until the next cancel raises the counter.
  const std::uint64_t generation = generation_;
  std::weak_ptr<BackgroundDownloadRetry> weak = weak_from_this();
  conc::Executor* main = &main_;
  timer_ = clock_.schedule(clock_.now() + pauses[static_cast<std::size_t>(done)],
                           [weak, main, generation, retry = std::move(retry)] {
                             main->post([weak, generation, retry] {
                               const auto self = weak.lock();
                               if (!self || self->generation_ != generation) return;
                               // The timer is forgotten before the retry runs, so a failure
                               // reported from inside it can set a new one.
                               self->timer_.reset();
                               if (retry) retry();
                             });
                           });
}

}  // namespace Orvane
