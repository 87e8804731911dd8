// Time to turn a Messages body into the engine's chat request, for bodies of
// about 1 MB and 8 MB (many messages with text, tool calls and tool results,
// and a large tool list). Per body: the route's one parse of the bytes and
// its two translation passes (the check before the engine is secured and the
// final one). Prints the milliseconds per megabyte of each size (median of
// the runs) and the ratio of the larger to the smaller, which stays near 1
// when the work grows linearly with the body.
#include <APIServerKit/anthropic/AnthropicRoutes.hpp>
#include <APIServerKit/core/APIError.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace APIServerKit;
using Clock = std::chrono::steady_clock;

namespace {

std::string filler(std::size_t length, std::size_t seed) {
  static const char* const words[] = {
      "the", "engine", "reads",   "a",      "long", "conversation", "with",    "tools",
      "and", "their",  "results", "before", "it",   "answers",      "quickly", "\\\"quoted\\\""};
  std::string text;
  for (std::size_t i = seed; text.size() < length; ++i) {
    if (!text.empty()) text += ' ';
    text += words[(i * 7 + seed) % 16];
  }
  return text;
}

// A body of about `bytes` bytes: an eighth of it tool definitions, the rest
// turns of user text, assistant text with a tool call, and tool results.
std::string messagesBody(std::size_t bytes) {
  std::string tools = "[";
  for (std::size_t i = 0; tools.size() < bytes / 8; ++i) {
    if (i > 0) tools += ',';
    tools += R"({"name":"tool_)" + std::to_string(i) + R"(","description":")" + filler(120, i) +
             R"(","input_schema":{"type":"object","properties":{"query":{"type":"string","description":")" +
             filler(60, i + 1) +
             R"("},"limit":{"type":"integer"},"flags":{"type":"array","items":{"type":"string"}}},)"
             R"("required":["query"]}})";
  }
  tools += ']';

  std::string messages = "[";
  for (std::size_t turn = 0; messages.size() + tools.size() < bytes; ++turn) {
    if (turn > 0) messages += ',';
    const std::string id = "toolu_" + std::to_string(turn);
    messages += R"({"role":"user","content":")" + filler(300, turn) + R"("},)";
    messages += R"({"role":"assistant","content":[{"type":"text","text":")" + filler(200, turn + 3) +
                R"("},{"type":"tool_use","id":")" + id + R"(","name":"tool_)" + std::to_string(turn % 50) +
                R"(","input":{"query":")" + filler(40, turn) + R"(","limit":5,"flags":["a","b"]}}]},)";
    messages += R"({"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
                R"(","content":[{"type":"text","text":")" + filler(250, turn + 5) + R"("}]},{"type":"text","text":")" +
                filler(80, turn + 9) + R"("}]},)";
    messages += R"({"role":"assistant","content":")" + filler(150, turn + 11) + R"("})";
  }
  messages += R"(,{"role":"user","content":"and now?"}])";
  return R"({"model":"bench","max_tokens":1024,"system":"You are a bench.","tool_choice":{"type":"auto"},"tools":)" +
         tools + R"(,"messages":)" + messages + "}";
}

struct Timing {
  double parseAndTranslate = 0;  // seconds
  double translateOnly = 0;
};

Timing timeOnce(const std::string& bytes) {
  const AnthropicRoutes::TranslationOptions options;
  Timing t;
  const auto start = Clock::now();
  const auto value = OrvaneCore::JSONDecoder().decode<EngineKit::JSONValue>(bytes);
  const RequestBody& body = *value.objectValue();
  const auto parsed = Clock::now();
  std::size_t messages = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const auto request = AnthropicRoutes::translateRequest(body, "bench", options);
    messages += request.at("messages").arrayValue()->size();
  }
  const auto end = Clock::now();
  if (messages == 0) std::abort();
  t.parseAndTranslate = std::chrono::duration<double>(end - start).count();
  t.translateOnly = std::chrono::duration<double>(end - parsed).count();
  return t;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Result {
  double megabytes = 0;
  double msPerMBTotal = 0;
  double msPerMBTranslate = 0;
};

Result measure(std::size_t bytes, int runs) {
  const std::string body = messagesBody(bytes);
  Result r;
  r.megabytes = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  try {
    timeOnce(body);  // warm up, and check that the body translates
  } catch (const APIError& e) {
    std::fprintf(stderr, "the body was refused: %s\n", e.what());
    std::exit(1);
  }
  std::vector<double> total, translate;
  for (int i = 0; i < runs; ++i) {
    const Timing t = timeOnce(body);
    total.push_back(t.parseAndTranslate);
    translate.push_back(t.translateOnly);
  }
  r.msPerMBTotal = median(total) * 1000 / r.megabytes;
  r.msPerMBTranslate = median(translate) * 1000 / r.megabytes;
  return r;
}

}  // namespace

// Usage: APIServerKit_translation_bench [runs] [smaller MB] [larger MB]
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const int smallMB = argc > 2 ? std::atoi(argv[2]) : 1;
  const int largeMB = argc > 3 ? std::atoi(argv[3]) : 8;
  if (runs < 1 || smallMB < 1 || largeMB < 1) {
    std::fprintf(stderr, "usage: %s [runs] [smaller MB] [larger MB]\n", argv[0]);
    return 2;
  }
  const Result small = measure(static_cast<std::size_t>(smallMB) << 20, runs);
  const Result large = measure(static_cast<std::size_t>(largeMB) << 20, runs);
  for (const Result& r : {small, large})
    std::printf("%.2f MB body: parse + 2 translations %.2f ms/MB, 2 translations %.2f ms/MB\n", r.megabytes,
                r.msPerMBTotal, r.msPerMBTranslate);
  std::printf("ratio %d MB / %d MB per megabyte: parse + translations %.3f, translations %.3f\n", largeMB, smallMB,
              large.msPerMBTotal / small.msPerMBTotal, large.msPerMBTranslate / small.msPerMBTranslate);
  return 0;
}
