/*
 * Gathers usage events and error reports in memory and posts them to the collector as encoded
 * batches. Work comes in through onMain and runs on a single queue thread, which is why the state
 * has no lock and the methods assert that they are on the queue. Events wait until enough have
 * gathered or a timer fires, then flush() moves them into one batch; the consent and error reports
 * go to post() directly. post() waits for the answer on the queue thread, so later jobs wait
 * behind it.
 */
#include "TelemetryKit/analytics/AnalyticsClient.hpp"

#include <cassert>
#include <cstdlib>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include <OrvaneCore/net/NetworkAddressPolicy.hpp>
#include <http/Client.hpp>
#include <jsontext/Parse.hpp>

namespace TelemetryKit {

namespace {

bool acceptableEndpoint(const std::string& url) {
  if (url.starts_with("https://")) return url.size() > 8;
  return url.starts_with("http://") && OrvaneCore::NetworkAddressPolicy::isLoopback(url);
}

}  // namespace

std::optional<AnalyticsOptions> AnalyticsOptions::read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const nlohmann::json json = jsontext::parseOrDiscarded(text);
  if (!json.is_object()) return std::nullopt;
  auto endpoint = json.find("endpoint");
  if (endpoint == json.end() || !endpoint->is_string()) return std::nullopt;
  AnalyticsOptions options{endpoint->get<std::string>(), std::nullopt};
  if (!acceptableEndpoint(options.endpoint)) return std::nullopt;
  // An empty key, or one that is not a string, counts as no key and does not reject the file.
  if (auto key = json.find("key"); key != json.end() && key->is_string() && !key->get<std::string>().empty())
    options.key = key->get<std::string>();
  // An empty variable counts as unset and leaves the file's key in place.
  if (const char* key = std::getenv(keyVariable); key && *key) options.key = key;
  return options;
}

std::shared_ptr<AnalyticsClient> AnalyticsClient::make(Settings settings, std::shared_ptr<conc::Clock> clock,
                                                       std::optional<sys::Logger> log) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required
  // because weak_from_this is used for jobs and the timer.
  return std::shared_ptr<AnalyticsClient>(new AnalyticsClient(settings, std::move(clock), std::move(log)));
}

AnalyticsClient::AnalyticsClient(Settings settings, std::shared_ptr<conc::Clock> clock, std::optional<sys::Logger> log)
    : settings_(settings), clock_(std::move(clock)), log_(std::move(log)) {}

void AnalyticsClient::close() {
  closed_ = true;  // jobs not yet started never run
  waitUntilIdle();
}

AnalyticsClient::~AnalyticsClient() {
  if (timer_) clock_->cancel(*timer_);
  http_.reset();
  // The last owner may be a job of the queue itself: its thread cannot join
  // itself, so another thread ends the queue once that job has returned.
  if (queue_->isCurrent())
    conc::globalExecutor().post([queue = std::shared_ptr<conc::ThreadPool>(std::move(queue_))] {});
}

void AnalyticsClient::onMain(std::function<void()> job) {
  // The queue holds only a weak reference, so waiting jobs do not keep the client alive. The
  // locked pointer does so while a job runs, and may then be the last owner, in which case the
  // destructor runs on the queue's own thread.
  queue_->post([weak = weak_from_this(), job = std::move(job)] {
    if (auto self = weak.lock(); self && !self->closed_) job();
  });
}

void AnalyticsClient::waitUntilIdle() {
  // On the queue's only thread, this would wait for a job that cannot start until the caller
  // returns.
  assert(!onQueue());
  std::promise<void> done;
  auto finished = done.get_future();
  // Posted straight to the queue, not through onMain: after close() sets closed_, onMain's wrapper
  // would skip the job and the wait would never end.
  queue_->post([&done] { done.set_value(); });
  finished.wait();
}

bool AnalyticsClient::hasDefaultApp() const {
  assert(onQueue());
  return app_.has_value();
}

void AnalyticsClient::configure(AnalyticsOptions options) {
  assert(onQueue());
  app_ = std::move(options);
}

AnalyticsClient::BackendFlags& AnalyticsClient::backendFlags() {
  assert(onQueue());
  return backendFlags_;
}

void AnalyticsClient::setConsent(std::map<std::string, std::string> consent) {
  assert(onQueue());
  consent_ = std::move(consent);
}

void AnalyticsClient::setAnalyticsCollectionEnabled(bool on) {
  assert(onQueue());
  // Repeating the current state does nothing, so the consent is posted once per change from off to
  // on. A consent set while analytics is on is stored but not sent until the next such change.
  if (on == analyticsOn_) return;
  analyticsOn_ = on;
  if (on) {
    ReportBatch batch;
    batch.consent = consent_;
    post(batch);
  } else {
    // Collection is off: what has not gone yet never goes.
    waiting_.clear();
    if (timer_) clock_->cancel(*timer_);
    timer_.reset();
  }
}

void AnalyticsClient::setCrashCollectionEnabled(bool on) {
  assert(onQueue());
  crashOn_ = on;
  // Breadcrumbs are discarded, while the custom keys stay for when collection is switched on
  // again.
  if (!on) breadcrumbs_.clear();
}

void AnalyticsClient::logEvent(std::string name, std::map<std::string, ReportValue> parameters) {
  assert(onQueue());
  if (!analyticsOn_ || !app_) return;
  waiting_.push_back({std::move(name), std::move(parameters)});
  while (waiting_.size() > settings_.maxQueued) waiting_.pop_front();
  // With the default settings the 50th waiting event is sent at once, while the first only arms
  // the 30-second timer. If maxQueued were below batchSize, the trimming above would keep this
  // from being reached and only the timer would send.
  if (waiting_.size() >= settings_.batchSize)
    flush();
  else
    armTimer();
}

void AnalyticsClient::armTimer() {
  // A pending timer is not pushed back by newer events, so a steady trickle cannot postpone the
  // flush.
  if (timer_) return;
  // The callback only hands over to the queue, since timer_ and waiting_ may be touched only
  // there. The inner job can use a plain pointer because onMain's wrapper holds the client while
  // it runs.
  timer_ = clock_->schedule(clock_->now() + settings_.flushInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->onMain([self = self.get()] {
        // This timer has already fired; clearing it keeps flush() from cancelling it.
        self->timer_.reset();
        self->flush();
      });
  });
}

void AnalyticsClient::flush() {
  // A flush caused by a full batch drops the pending timer, so the next event starts a whole
  // interval.
  if (timer_) clock_->cancel(*timer_);
  timer_.reset();
  if (waiting_.empty() || !analyticsOn_) return;
  ReportBatch batch;
  batch.events.assign(std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
  waiting_.clear();
  post(batch);
}

void AnalyticsClient::setCustomKeys(const std::map<std::string, std::string>& keys) {
  assert(onQueue());
  // Merges into the keys already held: a repeated key takes the new value, and keys not named here
  // stay.
  for (const auto& [key, value] : keys) customKeys_[key] = value;
}

void AnalyticsClient::addBreadcrumb(std::string line) {
  assert(onQueue());
  if (!crashOn_) return;
  breadcrumbs_.push_back(std::move(line));
  while (breadcrumbs_.size() > settings_.maxBreadcrumbs) breadcrumbs_.pop_front();
}

void AnalyticsClient::recordError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo) {
  assert(onQueue());
  if (!crashOn_ || !app_) return;
  ReportBatch batch;
  // Custom keys are copied because later reports carry them too. Breadcrumbs are cleared below, so
  // each goes into at most one report.
  batch.customKeys = customKeys_;
  batch.nonFatals.push_back({std::move(domain), code, std::move(userInfo), {breadcrumbs_.begin(), breadcrumbs_.end()}});
  breadcrumbs_.clear();
  post(batch);
}

void AnalyticsClient::post(const ReportBatch& batch) {
  if (!app_) return;
  if (!http_) http_ = std::make_unique<http::Client>();
  http::ClientRequest request;
  request.method = "POST";
  request.url = app_->endpoint;
  request.headers.set("Content-Type", "application/x-protobuf");
  if (app_->key) request.headers.set("Authorization", "Bearer " + *app_->key);
  request.body = encodeReport(batch);
  request.timeout = settings_.postTimeout;
  request.maxBodyBytes = 64 * 1024;
  std::string failure;
  // A status outside 200 to 299 and a standard exception both end as text in failure, so a failed
  // send does not break off the queue's job.
  try {
    const http::ClientResponse response = http_->send(request);
    if (response.status < 200 || response.status > 299)
      failure = "the collector answered " + std::to_string(response.status);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The batch is dropped either way: reports are never retried.
  if (!failure.empty() && log_) log_->debug("A usage report could not be sent: " + failure);
}

}  // namespace TelemetryKit
