// The hub's send with the gate closed against an uncontended lock and unlock
// of a plain mutex, measured in the same run (the machine is shared, so only
// the ratio means something). The send should stay within twice the mutex.
#include <chrono>
#include <cstdio>
#include <mutex>

#include <TelemetryKit/Telemetry.hpp>

namespace {

template <class Work>
double nanosecondsPerRun(long runs, Work&& work) {
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) work();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() /
         static_cast<double>(runs);
}

}  // namespace

int main() {
  constexpr long runs = 20'000'000;
  TelemetryKit::Telemetry hub(TelemetryKit::Redactor{"/home/u", std::nullopt, {}, true},
                              [] { return std::make_shared<TelemetryKit::NoopBackend>(); });
  const TelemetryKit::TelemetryEvent event = TelemetryKit::TelemetryEvent::ChatTurn{
      TelemetryKit::EngineID::mlx, TelemetryKit::ModelRef::catalogue("qwen3-8b"), 42.0, 300, false, false, 1};
  std::mutex mutex;
  volatile int touched = 0;
  double lock = 0, send = 0;
  for (int round = 0; round < 3; ++round) {
    lock = nanosecondsPerRun(runs, [&] {
      std::lock_guard guard(mutex);
      touched = touched + 1;
    });
    send = nanosecondsPerRun(runs, [&] { hub.send(event); });
  }
  std::printf("mutex lock+unlock %.2f ns, closed-gate send %.2f ns, ratio %.2f\n", lock, send, send / lock);
  return 0;
}
