// The real orvane-mlx-helper over a tiny random-weight Llama folder answering
// chat requests that ask for JSON: a reply that ends with "stop" parses (and
// follows its schema); a reply cut by the token limit says "length"; schemas
// the helper cannot use are refused before generation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <http/Client.hpp>

#include <tinymodel/TinyModel.hpp>

#include "ChildProcess.hpp"
#include "FreePort.hpp"
#include "support/TempDirectory.hpp"

using HelperTests::ChildProcess;
using TestSupport::TempDirectory;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Enough of JSON Schema for the schemas below: type, properties, required,
// enum, items and additionalProperties false (the helper's strict mode).
bool validates(const json& value, const json& schema) {
  // Checked before the type because an enum may stand without one: for {"enum":["red","green"]},
  // "blue" fails here while "red" goes on and passes at the missing type.
  if (schema.contains("enum")) {
    const auto& options = schema["enum"];
    if (std::find(options.begin(), options.end(), value) == options.end()) return false;
  }
  if (!schema.contains("type")) return true;
  const std::string type = schema["type"];
  if (type == "string") return value.is_string();
  // A number written with a fraction, such as 2.0, is parsed as floating point and does not count
  // as an integer.
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "array") {
    if (!value.is_array()) return false;
    // An empty array passes, and so does any array whose schema gives no "items".
    for (const auto& item : value)
      if (schema.contains("items") && !validates(item, schema["items"])) return false;
    return true;
  }
  if (type == "object") {
    if (!value.is_object()) return false;
    // A schema without "required" counts as requiring nothing.
    for (const auto& name : schema.value("required", json::array()))
      if (!value.contains(name.get<std::string>())) return false;
    const auto properties = schema.value("properties", json::object());
    for (const auto& [key, item] : value.items()) {
      // Keys the schema does not name are refused: {"ok":true,"x":1} fails a schema that lists
      // only "ok". The check must also come before the lookup below, since indexing a const JSON
      // object with a missing key is undefined.
      if (!properties.contains(key)) return false;
      if (!validates(item, properties[key])) return false;
    }
    return true;
  }
  // A type name not handled above fails every value, so a new kind of schema in these tests needs
  // its own branch here first.
  return false;
}

class JSONOutput : public ::testing::Test {
 protected:
  // Runs for each test, so each has its own folder and helper process. The folder must be complete
  // before the helper starts, as loading begins at once.
  void SetUp() override {
    tinymodel::TinyModelOptions options;
    options.seed = 7;
    options.tieWordEmbeddings = false;
    options.successorHead = 64;
    tinymodel::writeFolder(folder, options);

    port = HelperTests::freePort();
    helper.emplace(ORVANE_HELPER_PROGRAM, std::vector<std::string>{"--model", folder.string(), "--port",
                                                                   std::to_string(port), "--alias", "tiny"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      try {
        // The body is ignored for /health, which is sent as a GET. A refused connection and any
        // status other than 200 both lead to another try, for up to 60 seconds.
        if (send(R"({})", "/health").status == 200) break;
      } catch (const http::ClientError&) {}
      // A fatal failure in SetUp skips the test body, but TearDown still runs and stops the
      // helper.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << helper->standardError();
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    // Empty when SetUp failed before it reached the start of the helper.
    if (!helper) return;
    helper->signal(SIGTERM);
    // Every test thus also checks that the helper survived its requests and exits with status 0 on
    // SIGTERM.
    EXPECT_EQ(helper->wait(), 0) << helper->standardError();
  }

  http::ClientResponse send(const std::string& body, const std::string& path = "/v1/chat/completions") {
    http::Client client;
    http::ClientRequest request;
    // The method follows from the path: /health is read with GET and without a body, everything
    // else is posted as JSON.
    request.method = path == "/health" ? "GET" : "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    if (request.method == "POST") {
      request.body = body;
      request.headers.set("Content-Type", "application/json");
    }
    request.timeout = 120s;
    return client.send(request);
  }

  struct Reply {
    std::string content;
    std::string finishReason;
  };
  Reply chat(const json& responseFormat, double temperature, int maxTokens, std::uint64_t seed = 1) {
    // The extra pair of braces around the message makes "messages" an array holding one object;
    // without it the value would be the object itself.
    json body = {{"messages", {{{"role", "user"}, {"content", "Give me JSON"}}}},
                 {"temperature", temperature},
                 {"max_tokens", maxTokens},
                 {"seed", seed},
                 {"response_format", responseFormat}};
    auto response = send(body.dump());
    // The body is printed on failure because it holds the helper's reason.
    EXPECT_EQ(response.status, 200) << response.body;
    const auto reply = json::parse(response.body);
    const auto& choice = reply["choices"][0];
    // Both fields must be strings: a null content would throw here and fail the test.
    return {choice["message"]["content"].get<std::string>(), choice["finish_reason"].get<std::string>()};
  }

  // `folder` is built from `dir`, and `helper` is declared last so that it is destroyed before the
  // folder it serves.
  TempDirectory dir;
  std::filesystem::path folder = dir.path() / "tiny-llama";
  std::uint16_t port = 0;
  std::optional<ChildProcess> helper;
};

}  // namespace

TEST_F(JSONOutput, JSONObjectRepliesThatStopParseAsAnObjectOrArray) {
  // Counts the replies that were really checked. Those cut by the token limit are skipped, so
  // without the final check the test could pass having parsed nothing.
  int stopped = 0;
  for (double temperature : {0.0, 1.0}) {
    for (std::uint64_t seed : {1, 2, 3}) {
      const auto reply = chat({{"type", "json_object"}}, temperature, 64, seed);
      SCOPED_TRACE("temperature " + std::to_string(temperature) + ": " + reply.content);
      ASSERT_TRUE(reply.finishReason == "stop" || reply.finishReason == "length") << reply.finishReason;
      // A reply that ran into the token limit may break off inside a value, so it need not parse.
      if (reply.finishReason != "stop") continue;
      ++stopped;
      // The false turns exceptions off: bad JSON comes back as a discarded value, which the next
      // line reports together with the trace.
      const auto value = json::parse(reply.content, nullptr, false);
      ASSERT_FALSE(value.is_discarded());
      // A bare string, number, boolean or null is valid JSON, but not an accepted answer to
      // json_object.
      EXPECT_TRUE(value.is_object() || value.is_array());
    }
  }
  EXPECT_GT(stopped, 0);
}

TEST_F(JSONOutput, JSONSchemaRepliesThatStopFollowTheirSchema) {
  // Between them the schemas cover each simple type but "number", an enum without a type, an array
  // at the top level and an object with two required keys.
  const std::vector<json> schemas = {
      json::parse(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})"),
      json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"]})"),
      json::parse(R"({"type":"object","properties":{"c":{"enum":["red","green"]}},"required":["c"]})"),
      json::parse(R"({"type":"array","items":{"type":"boolean"}})"),
      json::parse(R"({"type":"object","properties":{"s":{"type":"string"},"b":{"type":"null"}},"required":["s","b"]})"),
  };
  int stopped = 0;
  for (const auto& schema : schemas) {
    // Five schemas at two temperatures make ten requests, all with chat()'s default seed of 1.
    for (double temperature : {0.0, 0.9}) {
      const auto reply =
          chat({{"type", "json_schema"}, {"json_schema", {{"name", "answer"}, {"schema", schema}}}}, temperature, 128);
      SCOPED_TRACE(schema.dump() + " at " + std::to_string(temperature) + ": " + reply.content);
      ASSERT_TRUE(reply.finishReason == "stop" || reply.finishReason == "length") << reply.finishReason;
      if (reply.finishReason != "stop") continue;
      ++stopped;
      const auto value = json::parse(reply.content, nullptr, false);
      ASSERT_FALSE(value.is_discarded());
      EXPECT_TRUE(validates(value, schema));
    }
  }
  // At least one of the ten replies has to finish, or no schema would have been tested.
  EXPECT_GT(stopped, 0);
}

TEST_F(JSONOutput, UnusableSchemasAreRefusedWithTheirReason) {
  struct Case {
    json schema;
    std::string message;
  };
  // The first two schemas are not objects and expect the full reason. The third is an object with
  // an unknown type; only the start of its message is fixed, leaving the wording after the colon
  // free.
  const std::vector<Case> cases = {
      {json::array({1, 2}), "Invalid JSON schema in response_format: the schema must be a JSON object"},
      {"text", "Invalid JSON schema in response_format: the schema must be a JSON object"},
      {{{"type", "frobnicate"}}, "Invalid JSON schema in response_format: "},
  };
  for (const auto& c : cases) {
    json body = {
        {"messages", {{{"role", "user"}, {"content", "hi"}}}},
        {"max_tokens", 4},
        {"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "x"}, {"schema", c.schema}}}}}};
    const auto response = send(body.dump());
    SCOPED_TRACE(c.schema.dump() + " -> " + response.body);
    EXPECT_EQ(response.status, 400);
    // Searched for as a part of the body, since the message sits inside the error reply's JSON.
    EXPECT_NE(response.body.find(c.message), std::string::npos);
  }
}
