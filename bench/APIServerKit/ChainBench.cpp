// Requests per second of a trivial route behind the local server's whole
// chain (request log, guards, authentication over 50 keys, origin guard, rate
// limit) against the same route with no middleware, over loopback keep-alive
// connections. Prints both rates and their ratio, measured in one run.
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <http/Client.hpp>
#include <http/RequestContext.hpp>
#include <http/Server.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace APIServerKit;
using Clock = std::chrono::steady_clock;

namespace {

http::Response ok(http::RequestContext&) { return http::Response::text(200, "{\"ok\":true}", "application/json"); }

// Requests per second from `clients` threads, each on one kept-alive connection.
double measure(std::int64_t port, const std::string& key, int clients, int requestsEach) {
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      http::Client client;
      http::ClientRequest request;
      request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/ping";
      request.headers.add("Authorization", "Bearer " + key);
      for (int i = 0; i < requestsEach; ++i)
        if (client.send(request).status != 200) ++failures;
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%d requests failed\n", failures.load());
  return clients * requestsEach / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 4;
  const int requestsEach = argc > 2 ? std::atoi(argv[2]) : 5000;

  std::vector<APIKeyRecord> keys;
  std::string lastKey;
  for (int i = 0; i < 50; ++i) {
    auto [record, key] = APIKeyStore::generate("key " + std::to_string(i));
    keys.push_back(record);
    lastKey = key;  // the last record: every comparison walks all 50 anyway
  }
  ServerSettings settings;
  settings.port = 0;
  settings.requireKeyOnLoopback = true;
  settings.requestsPerMinute = 100'000'000;

  RouteEnvironment environment;
  environment.settings = [settings] { return settings; };
  environment.keys = [keys] { return keys; };
  APIServer chained(environment, ServerObservers{[](const RequestLogEntry&) {}, [](const std::string&) {}},
                    std::nullopt);
  chained.extraRoutes = [](http::Router& router, const RouteEnvironment&) { router.get("/v1/ping", ok); };
  auto chainedPort = chained.start();

  http::Router bareRouter;
  bareRouter.get("/v1/ping", ok);
  http::ServerConfig config;
  config.serverName = "ORVANE";
  http::Server bare(std::move(bareRouter), config);
  bare.start();

  measure(chainedPort, lastKey, clients, 200);  // warm up both
  measure(bare.port(), lastKey, clients, 200);
  double bareRate = 0, chainRate = 0;
  for (int round = 0; round < 3; ++round) {  // interleaved, so load changes hit both
    bareRate += measure(bare.port(), lastKey, clients, requestsEach);
    chainRate += measure(chainedPort, lastKey, clients, requestsEach);
  }
  std::printf("bare route:  %.0f requests/s\nwhole chain: %.0f requests/s\nratio:       %.2f\n", bareRate / 3,
              chainRate / 3, chainRate / bareRate);
  chained.stop();
  bare.stop(std::chrono::seconds(1));
  return 0;
}
