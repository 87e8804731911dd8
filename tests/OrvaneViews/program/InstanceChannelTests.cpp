// The channel through which later starts reach the running instance: a
// request and its answer, lines that are too long or of the wrong shape
// closed without acting, and a process of another user refused unread.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <QLocalSocket>

#include <Orvane/App/SingleInstance.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneApp::InstanceRequest;
using OrvaneApp::SingleInstance;

class InstanceChannelTest : public ViewsTest::FreshHome {
 protected:
  InstanceChannelTest() : instance(home() / "run/orvane") {
    EXPECT_TRUE(instance.acquire());
    EXPECT_TRUE(instance.listen([this](InstanceRequest request, SingleInstance::Answer answer) {
      received.push_back(request);
      if (request.arguments.size() == 2 && request.arguments[0] == "ask") answer("answer to " + request.arguments[1]);
    }));
  }

  // Sends raw bytes from this process; true when the instance closed the
  // connection without answering.
  bool closedWithoutAnswer(const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(instance.socketPath().string()));
    if (!socket.waitForConnected(1000)) return false;
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    processEventsUntil(
        [&] {
          answer += socket.readAll();
          return socket.state() == QLocalSocket::UnconnectedState;
        },
        5000);
    return socket.state() == QLocalSocket::UnconnectedState && answer.isEmpty();
  }

  SingleInstance instance;
  std::vector<InstanceRequest> received;
};

TEST_F(InstanceChannelTest, ARequestArrivesOnceWithItsTokenAndCanBeAnswered) {
  // The later process blocks while it waits: it runs on a thread of its own.
  SingleInstance later(home() / "run/orvane");
  std::optional<std::string> answer;
  std::thread asking([&] { answer = later.ask(InstanceRequest{{"ask", "why"}, std::nullopt}); });
  ASSERT_TRUE(processEventsUntil([&] { return !received.empty(); }));
  asking.join();
  EXPECT_EQ(answer, "answer to why");

  ASSERT_TRUE(later.forward(InstanceRequest{{"orvane://settings"}, std::string("token-1")}));
  ASSERT_TRUE(processEventsUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received[1].arguments, std::vector<std::string>{"orvane://settings"});
  EXPECT_EQ(received[1].activationToken, "token-1");
  processEventsUntil([] { return false; }, 200);
  EXPECT_EQ(received.size(), 2u) << "each request arrives once";
}

TEST_F(InstanceChannelTest, OversizedAndMalformedLinesAreClosedWithoutActing) {
  const QByteArray longLine = "{\"arguments\":[\"" + QByteArray(70 * 1024, 'a') + "\"]}\n";
  const std::vector<QByteArray> lines = {
      QByteArray(70 * 1024, 'a'),  // no line end in sight
      longLine,
      "not json\n",
      "[\"orvane://settings\"]\n",
      "{\"arguments\":[1]}\n",
      "{\"arguments\":\"orvane://settings\"}\n",
      "{\"arguments\":[],\"activation\":7}\n",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.left(40).toStdString());
    EXPECT_TRUE(closedWithoutAnswer(line));
  }
  EXPECT_TRUE(received.empty());
}

// A process of another user reaches the socket only when the folder's
// permissions slipped; its peer credentials still keep it out.
TEST_F(InstanceChannelTest, AnotherUsersConnectionIsRefusedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  fs::permissions(home(), fs::perms::all);
  fs::permissions(home() / "run", fs::perms::all);
  fs::permissions(home() / "run/orvane", fs::perms::all);
  fs::permissions(instance.socketPath(), fs::perms::all);
  const std::string path = instance.socketPath().string();
  const std::string line = InstanceRequest{{"orvane://settings"}, std::nullopt}.line();

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    ::alarm(8);
    char outcome = 'x';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        outcome = 'c';
      } else {
        [[maybe_unused]] auto sent = ::write(s, line.data(), line.size());
        char byte;
        // The instance closes the connection without a word.
        outcome = ::read(s, &byte, 1) <= 0 ? 'k' : 'r';
      }
    }
    [[maybe_unused]] auto written = ::write(report[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char outcome = 0;
  ASSERT_TRUE(processEventsUntil(
      [&] {
        int status = 0;
        return ::waitpid(child, &status, WNOHANG) == child;
      },
      10000));
  ASSERT_EQ(::read(report[0], &outcome, 1), 1);
  ::close(report[0]);
  EXPECT_EQ(outcome, 'k') << "c: could not connect, r: got an answer, x: could not switch user";
  processEventsUntil([] { return false; }, 200);
  EXPECT_TRUE(received.empty());
}

}  // namespace
