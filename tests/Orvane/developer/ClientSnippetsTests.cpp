// The developer page's client snippets and port rule, and the curl example
// run by a real shell against a one-shot server on 127.0.0.1.
#include <Orvane/developer/ClientSnippets.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include "support/LoopbackPort.hpp"
#include "support/TempDirectory.hpp"

using namespace Orvane;

namespace {

// Accepts one connection, keeps the request body and answers 200.
struct SnippetBodyServer {
  TestSupport::HeldLoopbackPort listening;
  // A copy of the descriptor held by `listening`; the destructor shuts it down but doesn't close
  // it.
  int fd = -1;
  std::int64_t port = 0;
  std::string body;
  std::thread thread;

  SnippetBodyServer() {
    fd = listening.fd;
    port = listening.port;
    thread = std::thread([this] {
      const int client = ::accept(fd, nullptr, nullptr);
      // Reached when no client ever connects: the destructor's shutdown makes the waiting `accept`
      // fail, and the thread ends.
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // `npos` means that the headers aren't complete yet and the total length is unknown.
      std::size_t expected = std::string::npos;
      while (expected == std::string::npos || request.size() < expected) {
        const auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && expected == std::string::npos) {
          // Stays 0 when neither spelling of the header is found, so the request then counts as
          // having no body.
          std::size_t contentLength = 0;
          for (const char* name : {"Content-Length: ", "content-length: "}) {
            const auto at = request.find(name);
            if (at != std::string::npos) contentLength = std::stoul(request.substr(at + std::strlen(name)));
          }
          // The 4 is the length of the blank line's `\r\n\r\n`. With its start at 100 and a body
          // of 50 bytes, reading goes on until 154 bytes are there.
          expected = end + 4 + contentLength;
        }
      }
      // Stored before the reply is sent, so a test that has waited for curl to finish can read it.
      if (expected != std::string::npos) body = request.substr(request.find("\r\n\r\n") + 4);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
    });
  }
  ~SnippetBodyServer() {
    ::shutdown(fd, SHUT_RDWR);
    // Must follow the shutdown; otherwise the join would wait forever for a thread still stuck in
    // `accept`.
    if (thread.joinable()) thread.join();
  }
};

// The first argument becomes the shell's own name (`argv[0]`), so callers start the list with
// `sh`.
int runShell(const std::vector<std::string>& arguments) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A shell ended by a signal gives -1, and 127 also stands for a shell that couldn't be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ClientSnippets, WithoutAKeyTheyUseTheProductWord) {
  const auto s = clientSnippets({.port = 1234, .needsKey = false, .modelID = std::nullopt});
  ASSERT_EQ(s.size(), 4u);
  // The OpenAI address ends in `/v1`, while the Anthropic and Ollama ones name only the host and
  // port.
  EXPECT_EQ(s[0], (ClientSnippet{"OpenAI SDK, Codex, Cline",
                                 "OPENAI_BASE_URL=http://127.0.0.1:1234/v1\nOPENAI_API_KEY=orvane"}));
  EXPECT_EQ(s[1],
            (ClientSnippet{"Anthropic SDK", "ANTHROPIC_BASE_URL=http://127.0.0.1:1234\nANTHROPIC_API_KEY=orvane"}));
  EXPECT_EQ(s[2], (ClientSnippet{"Ollama clients (Open WebUI, Continue, Zed)", "OLLAMA_HOST=http://127.0.0.1:1234"}));
  EXPECT_EQ(s[3].title, "Try it: Responses API");
  EXPECT_EQ(s[3].text,
            "curl http://127.0.0.1:1234/v1/responses \\\n"
            "  -H \"Content-Type: application/json\" \\\n"
            "  -d '{\"model\": \"<model ID from /v1/models>\", \"input\": \"Say hello.\"}'");
}

TEST(ClientSnippets, ARequiredKeyAddsItsLines) {
  const auto s = clientSnippets({.port = 4321, .needsKey = true, .modelID = "file:/models/q.gguf"});
  EXPECT_EQ(s[0].text, "OPENAI_BASE_URL=http://127.0.0.1:4321/v1\nOPENAI_API_KEY=<your API key>");
  // Ollama clients get the key as a `#` line, so the text can still be pasted into a shell.
  EXPECT_EQ(s[2].text, "OLLAMA_HOST=http://127.0.0.1:4321\n# API key (bearer token): <your API key>");
  EXPECT_EQ(s[3].text,
            "curl http://127.0.0.1:4321/v1/responses \\\n"
            "  -H \"Content-Type: application/json\" \\\n"
            "  -H \"Authorization: Bearer <your API key>\" \\\n"
            "  -d '{\"model\": \"file:/models/q.gguf\", \"input\": \"Say hello.\"}'");
  // Without a final line break a caller can add more curl options to the last line, as the next
  // test does.
  for (const auto& snippet : s) EXPECT_NE(snippet.text.back(), '\n');
}

TEST(ClientSnippets, AModelPathWithQuotesStaysOneSafeArgument) {
  TestSupport::TempDirectory folder;
  // Holds both kinds of quotes, spaces and a `;`. If the quoting broke, the shell could run the
  // `touch` as a command of its own.
  const std::string model = "file:" + (folder.path() / "it's a \"test\"; touch pwned.gguf").string();
  SnippetBodyServer server;
  const auto text = clientSnippets({.port = server.port, .needsKey = false, .modelID = model})[3].text;
  const auto script = folder.path() / "snippet.sh";
  // Changes into the test's folder first, so a `touch` that got loose would leave its file where
  // the check below looks.
  std::ofstream(script) << "cd " << shellSingleQuoted(folder.path().string()) << " || exit 9\n"
                        << text << " -s -o /dev/null\n";
  // `-n` only parses the script, so a syntax error shows before anything runs.
  EXPECT_EQ(runShell({"sh", "-n", script.string()}), 0);
  EXPECT_EQ(runShell({"sh", script.string()}), 0);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "pwned.gguf"));
  const auto json = OrvaneCore::JSON::parse(server.body);
  // The path has passed through JSON escaping and shell quoting and must come out unchanged on the
  // server's side.
  EXPECT_EQ(json["model"], model);
  EXPECT_EQ(json["input"], "Say hello.");
}

// The range is 1024 to 65535, both included. A plus sign and leading zeros are accepted, spaces
// and separators aren't, and a number too large for 64 bits gives nullopt instead of wrapping
// round.
TEST(ClientSnippets, PortFieldAcceptsOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> port;
  };
  for (const Case& c :
       {Case{"1024", 1024}, Case{"65535", 65535}, Case{"+2000", 2000}, Case{"02000", 2000}, Case{"1023", std::nullopt},
        Case{"65536", std::nullopt}, Case{"-1", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
        Case{" 1234", std::nullopt}, Case{"1,234", std::nullopt}, Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parsedServerPort(c.text), c.port) << c.text;
  }
}
