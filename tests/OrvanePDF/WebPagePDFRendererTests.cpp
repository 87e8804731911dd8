// The PDF renderer on the real web engine, read back with poppler: A4 pages
// and margins, blocks kept whole across page edges, the load limit, an
// engine process that ends, and no request leaving the machine.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QTimer>

#include <poppler-document.h>
#include <poppler-page.h>

#include <AgentKit/tools/ToolCallError.hpp>
#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>
#include <Orvane/agent/tools/DocumentToolProvider.hpp>

namespace {

using OrvaneViews::WebPagePDFRenderer;

// Holds the one Qt application shared by the tests in this program. The web engine is prepared
// before the application is constructed, and TearDown destroys the application while main is still
// running instead of leaving it to static destruction.
class WebEngineEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Qt keeps references to argc and argv for the application's whole life, so they must outlive
    // SetUp.
    static int argc = 1;
    static char name[] = "OrvanePDF_tests";
    static char* argv[] = {name, nullptr};
    OrvaneViews::prepareWebEngine();
    application_ = std::make_unique<QGuiApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QGuiApplication> application_;
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new WebEngineEnvironment);

// One piece of text as poppler lists it; pages count from 0.
struct Word {
  std::string text;
  int page;
  double x, y, width, height;  // points, from the page's top left
};

struct Printed {
  int pages = 0;
  std::vector<Word> words;
  double pageWidth = 0, pageHeight = 0;

  // Gives the page of the first word equal to the text, or -1 if there is none. The match is on a
  // whole word, so markers in the tests need white space or a tag around them and should be
  // unique.
  int pageOf(const std::string& text) const {
    for (const auto& w : words)
      if (w.text == text) return w.page;
    return -1;
  }
};

// Renders the HTML and reads the PDF back. Bytes that poppler cannot open give a Printed with 0
// pages and no words, so the callers' page counts fail instead of a null document being used.
Printed print(const std::string& html, WebPagePDFRenderer renderer = WebPagePDFRenderer()) {
  const auto bytes = renderer.render(html);
  std::vector<char> data(bytes.begin(), bytes.end());
  std::unique_ptr<poppler::document> document(poppler::document::load_from_data(&data));
  Printed printed;
  if (!document) return printed;
  printed.pages = document->pages();
  for (int i = 0; i < printed.pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    // The page size is taken from the first page only.
    if (i == 0) {
      printed.pageWidth = page->page_rect().width();
      printed.pageHeight = page->page_rect().height();
    }
    for (auto& box : page->text_list()) {
      const auto r = box.bbox();
      const auto utf8 = box.text().to_utf8();
      printed.words.push_back({std::string(utf8.begin(), utf8.end()), i, r.x(), r.y(), r.width(), r.height()});
    }
  }
  return printed;
}

// Puts raw markup into the document shell that the tool provider builds. The 13 is the length of
// "<body></body>"; if the shell stopped containing exactly that text, find would return npos and
// replace would throw. Both calls take the same arguments, so the offset found in one fits the
// other.
std::string page(const std::string& body) {
  return Orvane::DocumentToolProvider::htmlDocument("", "t").replace(
      Orvane::DocumentToolProvider::htmlDocument("", "t").find("<body></body>"), 13, "<body>" + body + "</body>");
}

// A block of `points` height that the page may cut anywhere.
std::string spacer(int points) { return "<div style=\"height:" + std::to_string(points) + "pt\"></div>"; }

// Returns the message of the ToolCallError that render throws; other exceptions pass through to
// the test. The renderer comes by reference so that a caller can watch the same object while it
// renders.
std::string failure(const std::string& html, WebPagePDFRenderer& renderer) {
  try {
    renderer.render(html);
  } catch (const AgentKit::ToolCallError& e) {
    return e.message();
  }
  return "no error";
}

// A4 is about 595 by 842 points. With 48-point margins, words must lie between 48 and 547 across
// and 48 and 794 down, with half a point of tolerance.
TEST(WebPagePDFRenderer, OnePageWithinTheMargins) {
  const auto printed = print(page("<h1>Title</h1><p>First words here</p>" + spacer(240) + "<p>Last</p>"));
  EXPECT_EQ(printed.pages, 1);
  EXPECT_NEAR(printed.pageWidth, 595, 1);
  EXPECT_NEAR(printed.pageHeight, 842, 1);
  ASSERT_FALSE(printed.words.empty());
  for (const auto& w : printed.words) {
    EXPECT_GE(w.x, 48 - 0.5) << w.text;
    EXPECT_GE(w.y, 48 - 0.5) << w.text;
    EXPECT_LE(w.x + w.width, 595 - 48 + 0.5) << w.text;
    EXPECT_LE(w.y + w.height, 842 - 48 + 0.5) << w.text;
  }
  EXPECT_LT(printed.words.front().y, 48 + 40);  // the content hangs from the top
}

// The margins leave 746 points of height, so a 700-point spacer leaves at most 46 for text, and
// the paragraph after each spacer lands on the next page.
TEST(WebPagePDFRenderer, ThreePagesInOrder) {
  const auto printed = print(page("<p>Alpha</p>" + spacer(700) + "<p>Beta</p>" + spacer(700) + "<p>Gamma</p>"));
  EXPECT_EQ(printed.pages, 3);
  EXPECT_EQ(printed.pageOf("Alpha"), 0);
  EXPECT_EQ(printed.pageOf("Beta"), 1);
  EXPECT_EQ(printed.pageOf("Gamma"), 2);
}

TEST(WebPagePDFRenderer, EmptyBodyGivesOnePage) {
  EXPECT_EQ(print(Orvane::DocumentToolProvider::htmlDocument("", "Empty")).pages, 1);
}

TEST(WebPagePDFRenderer, BlocksAreNotCutByAPageEdge) {
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += "words of a paragraph that runs over several lines ";
  // A paragraph crossing the first edge starts on the next page whole.
  auto printed = print(page(spacer(700) + "<p>Opening " + lines + "Closing</p>"));
  EXPECT_EQ(printed.pageOf("Opening"), 1);
  EXPECT_EQ(printed.pageOf("Closing"), 1);

  // One taller than a page is split.
  std::string tall;
  for (int i = 0; i < 60; ++i) tall += lines;
  printed = print(page("<p>Start " + tall + "Finish</p>"));
  EXPECT_EQ(printed.pageOf("Start"), 0);
  EXPECT_GE(printed.pageOf("Finish"), 1);

  // A heading near the foot goes to the next page with its paragraph.
  printed = print(page(spacer(690) + "<h2>Heading</h2><p>Following " + lines + "</p>"));
  EXPECT_EQ(printed.pageOf("Heading"), 1);
  EXPECT_EQ(printed.pageOf("Following"), 1);

  // A table row that would be cut starts on the next page.
  std::string rows;
  for (int i = 0; i < 6; ++i)
    rows += "<tr><td>Top" + std::to_string(i) + "<br>b<br>c<br>Bottom" + std::to_string(i) + "</td></tr>";
  // The spacer leaves about 106 points, too little for six rows of four lines, so the page edge
  // falls within the table.
  printed = print(page(spacer(640) + "<table>" + rows + "</table>"));
  bool moved = false;
  for (int i = 0; i < 6; ++i) {
    const auto n = std::to_string(i);
    EXPECT_EQ(printed.pageOf("Top" + n), printed.pageOf("Bottom" + n)) << i;
    // At least one row has to reach the second page, otherwise equal pages for top and bottom
    // would say nothing about cutting.
    moved = moved || printed.pageOf("Top" + n) == 1;
  }
  EXPECT_TRUE(moved);
}

// The endless script keeps the page from finishing its load, so only the 300 ms limit can end the
// render.
TEST(WebPagePDFRenderer, APageThatNeverLoadsTimesOut) {
  WebPagePDFRenderer renderer(std::chrono::milliseconds(300));
  EXPECT_EQ(failure("<html><body><script>for(;;){}</script></body></html>", renderer), "Rendering the PDF timed out.");
}

// The 60-second limit keeps a timeout from being the first thing to end this render. The timer
// lives on the calling thread, so it fires only because render runs Qt events while it waits.
TEST(WebPagePDFRenderer, AnEngineProcessThatEndsFailsTheRender) {
  WebPagePDFRenderer renderer(std::chrono::seconds(60));
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    // The engine process this render started, ended by its own id.
    if (const auto pid = renderer.engineProcessID(); pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      // One kill is enough; stopping the timer keeps later ticks from signalling again.
      poll.stop();
    }
  });
  poll.start(100);
  EXPECT_EQ(failure("<html><body><script>for(;;){}</script></body></html>", renderer),
            "The PDF renderer stopped unexpectedly.");
}

TEST(WebPagePDFRenderer, NoRequestLeavesTheMachine) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back for the page's URLs.
  address.sin_port = 0;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket must listen before the page is printed. The kernel then completes and queues
  // connections by itself, so an attempt made during the render is still there for accept
  // afterwards.
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // Tries three routes out: an image, a stylesheet and a script's fetch. The text must still print
  // with all of them blocked.
  const auto printed = print(page("<p>Picture</p><img src=\"" + origin + "/a.png\"><link rel=\"stylesheet\" href=\"" +
                                  origin + "/s.css\"><script>fetch('" + origin + "/f')</script>"));
  EXPECT_EQ(printed.pages, 1);
  EXPECT_EQ(printed.pageOf("Picture"), 0);
  // The socket is non-blocking, so an empty queue makes accept return -1 at once instead of
  // hanging the test.
  EXPECT_LT(::accept(server, nullptr, nullptr), 0);  // nobody knocked
  ::close(server);
}

}  // namespace
