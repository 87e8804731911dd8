// llama-server stand-in for tests. It takes the command line that the
// application writes for llama.cpp's server (and the helper program's
// "--context", so that it can also stand in for the helper), answers the routes the
// application uses (health, models, slots, tokenize, apply-template,
// count_tokens, embeddings, chat and text completions, rerank) on 127.0.0.1
// only, and prints the messages the failure classifier looks for.
//
// Its behaviour is steered by the variable ORVANE_FAKE_ENGINE, a list of
// switches separated by commas (the engine environment filter leaves it alone):
//   load_ms=N         health answers 503 "Loading model" for N ms after listening
//   load_until=FILE   health answers 503 "Loading model" until FILE exists
//   exit=N            print a message and exit with status N before listening
//   abort             print an allocation failure and abort (exit code 134)
//   ignore_term       ignore SIGTERM
//   count_term        print "fake engine: SIGTERM" for each SIGTERM and keep running
//   bind_fail_hang    print a failed bind and keep running without listening
//   cut_stream_after=N  chat streams stop after N content chunks, without [DONE]
//   child             start /bin/sleep as a child in the same process group
//   engine_api=N      send "orvane-engine-api: N" on every reply, as the helper does
//   print_env         print every environment variable as "env NAME=VALUE"
//   script=FILE       replies to chat, completions and rerank requests taken
//                     from a JSON array in FILE, first one first; each reply
//                     taken is removed from the file, so a test can write new
//                     ones at any time; an empty or missing file gives the
//                     stand-in's own replies. A reply is either whole,
//                     {"status": 400, "content_type": "...", "body": "..."}
//                     (status 200 and JSON by default), or an event stream,
//                     {"status": 200, "steps": [...]}, with the steps
//                       {"role": "..."} {"content": "..."} {"reasoning": "..."}
//                       {"tool": {"index": 0, "id": "...", "name": "...",
//                                 "arguments": "..."}}  (each member optional)
//                       {"usage": {...}} {"timings": {...}} {"finish": "stop"}
//                       {"error": "message"}  an error event
//                       {"pause_ms": N}
//                       {"raw": "text"}       a data line that is not JSON
//                       {"bytes": "..."}      bytes written as they stand
//                       {"done": true}        the closing [DONE] event
//                       {"cut": true}         the connection cut short
//                     A reply with "route": "/tokenize" (or another path)
//                     is given only by that route.
//                     A "content_type" of the reply replaces the event
//                     stream's (a whole reply written in steps).
//                     A step may add "split_at": N: its bytes go out in two
//                     writes cut at byte N, 50 ms apart.
//   record=FILE       every request (method, path, headers, body) appended
//                     to FILE as one JSON line, and {"abandoned": true} for
//                     a scripted stream whose client left before its end
#include <http/Server.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::mutex outputMutex;
std::optional<std::ofstream> logFile;

// Every message goes to standard error, as llama-server prints its log, and to
// the log file when one was given.
void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
  if (logFile) {
    *logFile << text;
    logFile->flush();
  }
}

void noteTerm(int) {
  static const char line[] = "fake engine: SIGTERM\n";
  (void)!::write(2, line, sizeof line - 1);
}

std::map<std::string, std::string> readSwitches() {
  std::map<std::string, std::string> out;
  const char* raw = std::getenv("ORVANE_FAKE_ENGINE");
  if (!raw) return out;
  std::string s = raw;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(start, end - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string::npos)
        out[item] = "";
      else
        out[item.substr(0, eq)] = item.substr(eq + 1);
    }
    start = end + 1;
  }
  return out;
}

struct Options {
  std::string model;
  std::string host;
  int port = -1;
  std::string alias;
  std::string logFile;
  long contextSize = 4096;
  long parallel = 1;
  bool embeddings = false;
};

const std::set<std::string> valueFlags = {"-m",
                                          "--model",
                                          "--mmproj",
                                          "-c",
                                          "--ctx-size",
                                          "--context",
                                          "-ngl",
                                          "--n-gpu-layers",
                                          "--threads",
                                          "--threads-batch",
                                          "--batch-size",
                                          "--ubatch-size",
                                          "--load-mode",
                                          "-fa",
                                          "-ctk",
                                          "-ctv",
                                          "--fit",
                                          "--ctx-checkpoints",
                                          "--cache-ram",
                                          "--cache-reuse",
                                          "--model-draft",
                                          "--n-cpu-moe",
                                          "--pooling",
                                          "--parallel",
                                          "--host",
                                          "--port",
                                          "--alias",
                                          "--log-file"};
const std::set<std::string> bareFlags = {"--jinja",    "--rerank",  "--embeddings",
                                         "--no-webui", "--metrics", "--flash-attn"};

std::optional<long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

// Exits with status 1 and llama-server's kind of message on a bad command line.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (bareFlags.count(a)) {
      if (a == "--embeddings") o.embeddings = true;
      continue;
    }
    if (!valueFlags.count(a)) {
      say("error: invalid argument: " + a);
      std::exit(1);
    }
    if (i + 1 >= argc) {
      say("error: expected value for argument: " + a);
      std::exit(1);
    }
    std::string v = argv[++i];
    if (a == "-m" || a == "--model")
      o.model = v;
    else if (a == "--host")
      o.host = v;
    else if (a == "--alias")
      o.alias = v;
    else if (a == "--log-file")
      o.logFile = v;
    else if (a == "--port" || a == "-c" || a == "--ctx-size" || a == "--context" || a == "--parallel") {
      auto n = number(v);
      if (!n) {
        say("error: invalid number for " + a + ": " + v);
        std::exit(1);
      }
      if (a == "--port")
        o.port = static_cast<int>(*n);
      else if (a == "--parallel")
        o.parallel = *n;
      else
        o.contextSize = *n;
    }
  }
  return o;
}

struct Engine {
  Options options;
  std::map<std::string, std::string> switches;
  Clock::time_point listeningSince;
  long loadMillis = 0;
  std::optional<std::string> loadUntil;
  long cutAfter = -1;
  std::optional<std::string> engineAPI;
  std::string scriptFile;
  std::string recordFile;
  std::mutex fileMutex;

  // The next scripted reply, removed from the script file: for the chat,
  // completions and rerank routes the first without "route", for another
  // route the first whose "route" names it.
  std::optional<json> takeScripted(const std::string& route = {}) {
    if (scriptFile.empty()) return std::nullopt;
    std::lock_guard lock(fileMutex);
    std::ifstream in(scriptFile);
    if (!in) return std::nullopt;
    json list = json::parse(in, nullptr, false);
    if (!list.is_array()) return std::nullopt;
    for (auto it = list.begin(); it != list.end(); ++it) {
      const bool forRoute = it->is_object() && it->contains("route");
      if (route.empty() ? forRoute : (!forRoute || (*it)["route"] != route)) continue;
      json first = *it;
      list.erase(it);
      std::ofstream(scriptFile, std::ios::trunc) << list.dump();
      return first;
    }
    return std::nullopt;
  }

  void record(const http::RequestContext& ctx) {
    if (recordFile.empty()) return;
    json headers = json::object();
    for (const auto& field : ctx.headers) headers[field.first] = field.second;
    json line{{"method", ctx.method}, {"path", ctx.path}, {"headers", headers}, {"body", ctx.body()}};
    std::lock_guard lock(fileMutex);
    std::ofstream(recordFile, std::ios::app) << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  }

  // A scripted stream whose client left before its end: one line
  // {"abandoned": true} in the record file.
  void recordAbandoned() {
    if (recordFile.empty()) return;
    std::lock_guard lock(fileMutex);
    std::ofstream(recordFile, std::ios::app) << json{{"abandoned", true}}.dump() << "\n";
  }

  json scriptedChunk(const json& step) const {
    json delta = json::object();
    if (step.contains("role")) delta["role"] = step["role"];
    if (step.contains("content")) delta["content"] = step["content"];
    if (step.contains("reasoning")) delta["reasoning_content"] = step["reasoning"];
    if (step.contains("tool")) {
      const json& t = step["tool"];
      json call{{"index", t.value("index", 0)}};
      if (t.contains("id")) call["id"] = t["id"], call["type"] = "function";
      json function = json::object();
      if (t.contains("name")) function["name"] = t["name"];
      if (t.contains("arguments")) function["arguments"] = t["arguments"];
      if (!function.empty()) call["function"] = function;
      delta["tool_calls"] = json::array({call});
    }
    json finish = step.contains("finish") ? step["finish"] : json(nullptr);
    json c = chunk(delta, finish);
    if (step.contains("usage")) {
      c["usage"] = step["usage"];
      if (!step.contains("content") && !step.contains("finish")) c["choices"] = json::array();
    }
    if (step.contains("timings")) {
      c["timings"] = step["timings"];
      if (!step.contains("content") && !step.contains("finish")) c["choices"] = json::array();
    }
    return c;
  }

  // A scripted reply as the engine's answer.
  http::Response scripted(const json& reply) {
    const unsigned status = reply.value("status", 200u);
    if (!reply.contains("steps")) {
      std::string body = reply.contains("body")
                             ? (reply["body"].is_string() ? reply["body"].get<std::string>() : reply["body"].dump())
                             : std::string();
      return http::Response::text(status, body, reply.value("content_type", std::string("application/json")));
    }
    json steps = reply["steps"];
    auto response = http::eventStream([this, steps](http::BodyWriter& w) {
      for (const auto& step : steps) {
        if (step.contains("pause_ms") && step.size() == 1) {
          // A client that leaves during the pause is noticed at once.
          const auto until = Clock::now() + std::chrono::milliseconds(step["pause_ms"].get<long>());
          while (Clock::now() < until) {
            if (w.cancelled()) {
              recordAbandoned();
              return;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
          }
          continue;
        }
        if (step.value("cut", false)) throw std::runtime_error("stream cut short on purpose");
        std::string bytes;
        if (step.contains("bytes"))
          bytes = step["bytes"].get<std::string>();
        else if (step.contains("raw"))
          bytes = "data: " + step["raw"].get<std::string>() + "\n\n";
        else if (step.value("done", false))
          bytes = http::sseEvent("[DONE]");
        else if (step.contains("error"))
          bytes = http::sseEvent(
              json{{"error", {{"code", 500}, {"message", step["error"]}, {"type", "server_error"}}}}.dump());
        else
          bytes = http::sseEvent(scriptedChunk(step).dump());
        bool sent = false;
        if (step.contains("split_at")) {
          std::size_t at = std::min<std::size_t>(step["split_at"].get<std::size_t>(), bytes.size());
          sent = w.write(bytes.substr(0, at));
          if (sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sent = w.write(bytes.substr(at));
          }
        } else {
          sent = w.write(bytes);
        }
        if (!sent) {
          recordAbandoned();
          return;
        }
      }
    });
    response.status = status;
    if (reply.contains("content_type")) {
      response.headers.set("Content-Type", reply["content_type"].get<std::string>());
      response.headers.remove("Cache-Control");
    }
    return response;
  }

  bool loaded() const {
    if (loadUntil && !std::filesystem::exists(*loadUntil)) return false;
    return Clock::now() - listeningSince >= std::chrono::milliseconds(loadMillis);
  }

  http::Response reply(unsigned status, const json& body) const {
    auto r = http::Response::text(status, body.dump(), "application/json; charset=utf-8");
    return r;
  }
  static json error(int code, const std::string& message, const std::string& type) {
    return json{{"error", {{"code", code}, {"message", message}, {"type", type}}}};
  }
  std::optional<http::Response> refuseWhileLoading() const {
    if (loaded()) return std::nullopt;
    return reply(503, error(503, "Loading model", "unavailable_error"));
  }
  static std::optional<json> body(http::RequestContext& ctx) {
    try {
      return json::parse(ctx.body());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  http::Response badRequest(const std::string& message) const {
    return reply(400, error(400, message, "invalid_request_error"));
  }

  json chunk(const json& delta, const json& finish) const {
    return json{{"id", "chatcmpl-standin"},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", options.alias},
                {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  }

  http::Router router() {
    http::Router r;
    if (!recordFile.empty())
      r.use([this](http::RequestContext& ctx, const http::Next& next) {
        record(ctx);
        return next(ctx);
      });
    if (engineAPI) {
      std::string v = *engineAPI;
      r.use([v](http::RequestContext& ctx, const http::Next& next) {
        auto resp = next(ctx);
        resp.headers.set("orvane-engine-api", v);
        return resp;
      });
    }
    r.get("/health", [this](http::RequestContext&) {
      if (auto refused = refuseWhileLoading()) return *refused;
      return reply(200, json{{"status", "ok"}});
    });
    r.get("/v1/models", [this](http::RequestContext&) {
      return reply(
          200, json{{"object", "list"},
                    {"data", json::array({{{"id", options.alias}, {"object", "model"}, {"owned_by", "llamacpp"}}})}});
    });
    r.get("/slots", [this](http::RequestContext&) {
      json slots = json::array();
      long n = options.parallel > 1 ? options.parallel : 1;
      for (long i = 0; i < n; ++i)
        slots.push_back({{"id", i}, {"n_ctx", options.contextSize / n}, {"is_processing", false}});
      return reply(200, slots);
    });
    r.post("/tokenize", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      if (auto reply = takeScripted("/tokenize")) return scripted(*reply);
      auto b = body(ctx);
      if (!b || !b->is_object() || !b->contains("content") || !(*b)["content"].is_string())
        return badRequest("\"content\" must be provided");
      // One token per byte, with a start token when asked for.
      json tokens = json::array();
      if (b->value("add_special", false)) tokens.push_back(1);
      for (unsigned char c : (*b)["content"].get<std::string>()) tokens.push_back(static_cast<int>(c) + 3);
      return reply(200, json{{"tokens", tokens}});
    });
    r.post("/apply-template", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      auto b = body(ctx);
      if (!b || !b->is_object() || !b->contains("messages") || !(*b)["messages"].is_array())
        return badRequest("\"messages\" must be an array");
      std::string prompt;
      for (const auto& m : (*b)["messages"])
        prompt +=
            "<|" + m.value("role", std::string("user")) + "|>" +
            (m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : std::string()) +
            "\n";
      prompt += "<|assistant|>";
      return reply(200, json{{"prompt", prompt}});
    });
    r.post("/v1/messages/count_tokens", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      auto b = body(ctx);
      if (!b || !b->is_object()) return badRequest("the body must be a JSON object");
      return reply(200, json{{"input_tokens", static_cast<long>(b->dump().size())}});
    });
    r.post("/v1/embeddings", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      if (auto reply = takeScripted("/v1/embeddings")) return scripted(*reply);
      auto b = body(ctx);
      if (!b || !b->is_object() || !b->contains("input")) return badRequest("\"input\" must be provided");
      json inputs = (*b)["input"].is_array() ? (*b)["input"] : json::array({(*b)["input"]});
      json data = json::array();
      long tokens = 0;
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string text = inputs[i].is_string() ? inputs[i].get<std::string>() : inputs[i].dump();
        tokens += static_cast<long>(text.size());
        data.push_back({{"object", "embedding"},
                        {"index", i},
                        {"embedding", json::array({static_cast<double>(text.size()), 1.0, 0.5})}});
      }
      return reply(200, json{{"object", "list"},
                             {"data", data},
                             {"model", options.alias},
                             {"usage", {{"prompt_tokens", tokens}, {"total_tokens", tokens}}}});
    });
    r.post("/v1/completions", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      if (auto reply = takeScripted()) return scripted(*reply);
      auto b = body(ctx);
      if (!b || !b->is_object() || !b->contains("prompt")) return badRequest("\"prompt\" must be provided");
      json usage = {{"prompt_tokens", 3}, {"completion_tokens", 2}, {"total_tokens", 5}};
      json whole{{"id", "cmpl-standin"},
                 {"object", "text_completion"},
                 {"created", 0},
                 {"model", options.alias},
                 {"choices", json::array({{{"index", 0}, {"text", "Hello there"}, {"finish_reason", "stop"}}})},
                 {"usage", usage}};
      return reply(200, whole);
    });
    r.post("/v1/rerank", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      if (auto reply = takeScripted()) return scripted(*reply);
      auto b = body(ctx);
      if (!b || !b->is_object() || !b->contains("documents") || !(*b)["documents"].is_array())
        return badRequest("\"documents\" must be an array");
      json results = json::array();
      for (std::size_t i = 0; i < (*b)["documents"].size(); ++i)
        results.push_back({{"index", i}, {"relevance_score", 1.0 / static_cast<double>(i + 1)}});
      return reply(200, json{{"model", options.alias}, {"results", results}, {"usage", {{"total_tokens", 1}}}});
    });
    r.post("/v1/chat/completions", [this](http::RequestContext& ctx) {
      if (auto refused = refuseWhileLoading()) return *refused;
      if (auto reply = takeScripted()) return scripted(*reply);
      auto b = body(ctx);
      if (!b || !b->is_object() || !b->contains("messages") || !(*b)["messages"].is_array())
        return badRequest("\"messages\" must be an array");
      const std::vector<std::string> pieces = {"Hello", " from", " the", " stand-in."};
      json usage = {{"prompt_tokens", static_cast<long>((*b)["messages"].dump().size())},
                    {"completion_tokens", static_cast<long>(pieces.size())},
                    {"total_tokens", static_cast<long>((*b)["messages"].dump().size() + pieces.size())}};
      if (!b->value("stream", false)) {
        std::string text;
        for (const auto& p : pieces) text += p;
        return reply(200, json{{"id", "chatcmpl-standin"},
                               {"object", "chat.completion"},
                               {"created", 0},
                               {"model", options.alias},
                               {"choices", json::array({{{"index", 0},
                                                         {"message", {{"role", "assistant"}, {"content", text}}},
                                                         {"finish_reason", "stop"}}})},
                               {"usage", usage}});
      }
      long cut = cutAfter;
      return http::eventStream([this, pieces, usage, cut](http::BodyWriter& w) {
        if (!w.write(http::sseEvent(chunk({{"role", "assistant"}, {"content", ""}}, nullptr).dump()))) return;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          if (cut >= 0 && static_cast<long>(i) >= cut) throw std::runtime_error("stream cut short on purpose");
          if (!w.write(http::sseEvent(chunk({{"content", pieces[i]}}, nullptr).dump()))) return;
        }
        auto last = chunk(json::object(), "stop");
        last["usage"] = usage;
        if (!w.write(http::sseEvent(last.dump()))) return;
        w.write(http::sseEvent("[DONE]"));
      });
    });
    return r;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The version lines an engine installer reads in its self-test. The build
  // number is 12451 unless a file "stand-in-build" beside the program says
  // otherwise.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    const std::string self = argv[0];
    const auto slash = self.rfind('/');
    std::string build = "12451";
    std::ifstream file((slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "stand-in-build");
    if (file) file >> build;
    std::printf("version: %s (stand-in)\nbuilt with c++: build %s\n", build.c_str(), build.c_str());
    return 0;
  }
  Engine engine;
  engine.switches = readSwitches();
  const auto& sw = engine.switches;
  engine.options = parse(argc, argv);
  const Options& o = engine.options;
  if (!o.logFile.empty()) logFile.emplace(o.logFile, std::ios::app);

  say("build: 12451 (stand-in)");
  if (sw.count("print_env"))
    for (char** e = environ; *e; ++e) say(std::string("env ") + *e);
  if (sw.count("ignore_term")) std::signal(SIGTERM, SIG_IGN);
  if (sw.count("count_term")) {
    struct sigaction action {};
    action.sa_handler = noteTerm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
  }
  if (sw.count("load_ms")) engine.loadMillis = number(sw.at("load_ms")).value_or(0);
  if (sw.count("load_until")) engine.loadUntil = sw.at("load_until");
  if (sw.count("cut_stream_after")) engine.cutAfter = number(sw.at("cut_stream_after")).value_or(-1);
  if (sw.count("engine_api")) engine.engineAPI = sw.at("engine_api");
  if (sw.count("script")) engine.scriptFile = sw.at("script");
  if (sw.count("record")) engine.recordFile = sw.at("record");

  if (sw.count("exit")) {
    int code = static_cast<int>(number(sw.at("exit")).value_or(1));
    say("fake engine: exiting with status " + std::to_string(code));
    return code;
  }
  if (o.model.empty()) {
    say("error: no model given (-m)");
    return 1;
  }
  if (o.host != "127.0.0.1") {
    say("error: this stand-in listens on 127.0.0.1 only, not '" + o.host + "'");
    return 1;
  }
  if (o.port < 0 || o.port > 65535) {
    say("error: a port from 0 to 65535 is needed (--port)");
    return 1;
  }
  say("llama_model_loader: loading model from '" + o.model + "'");
  struct stat st {};
  if (::stat(o.model.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    say("llama_model_load: error loading model: failed to open " + o.model + ": " + std::strerror(errno));
    say("srv    load_model: failed to load model, '" + o.model + "'");
    return 1;
  }
  if (sw.count("abort")) {
    say("ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 68719476736");
    std::abort();
  }
  if (sw.count("child")) {
    pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      for (;;) ::pause();
    }
    if (child > 0) say("fake engine: child " + std::to_string(child));
  }
  if (sw.count("bind_fail_hang")) {
    say("srv    start: couldn't bind HTTP server socket, hostname: " + o.host + ", port: " + std::to_string(o.port));
    for (;;) ::pause();
  }

  http::ServerConfig config;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(o.port);
  config.serverName = "llama-server-standin";
  http::Server server(engine.router(), config);
  engine.listeningSince = Clock::now();
  try {
    server.start();
  } catch (const std::exception& e) {
    say("srv    start: couldn't bind HTTP server socket, hostname: " + o.host + ", port: " + std::to_string(o.port) +
        " (" + e.what() + ")");
    say("main: exiting due to HTTP server error");
    return 1;
  }
  say("main: server is listening on http://127.0.0.1:" + std::to_string(server.port()) + " - starting the main loop");
  for (;;) ::pause();
}
