// The agent avatar: what an avatar string stands for, reading its picture
// (bytes before the file, size and kind checked before any read), and the
// item in an offscreen window, which draws text until a picture arrives and
// keeps answering while a FIFO sits where the picture should be.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <support/PictureFiles.hpp>

#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/empty/AgentAvatar.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using OrvaneViews::avatarLook;
using OrvaneViews::readAvatarPicture;

const std::string robot = "\xF0\x9F\xA4\x96";

// A PNG of random pixels, which hardly compresses: about 4 bytes a pixel.
std::vector<std::uint8_t> noisePNG(int side) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(side) * side * 4);
  for (auto& byte : rgba) byte = static_cast<std::uint8_t>(random());
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xFF;
  return TestSupport::pngFile(side, side, rgba);
}

class AgentAvatarTest : public ViewsTest::FreshHome {
 protected:
  AgentAvatarTest() {
    OrvaneViews::registerViewTypes();
    engine.addImportPath(OrvaneViews::qmlImportPath);
    fs::create_directories(folder);
  }
  ~AgentAvatarTest() override {
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // An AgentAvatar with the given properties, in a window that is shown.
  QQuickItem* show(const QByteArray& properties) {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick\nimport Orvane.Views.Empty\nWindow {\n  width: 200; height: 200; visible: true\n"
        "  AgentAvatar { objectName: \"avatar\"; " +
            properties + " }\n}\n",
        QUrl("qrc:/test/AvatarHost.qml"));
    window.reset(qobject_cast<QQuickWindow*>(component.create()));
    EXPECT_TRUE(window) << component.errorString().toStdString();
    return window ? window->findChild<QQuickItem*>("avatar") : nullptr;
  }
  QByteArray folderProperty() const { return "folder: \"" + QByteArray::fromStdString(folder.string()) + "\"; "; }
  static QObject* picture(QQuickItem* avatar) { return avatar->findChild<QObject*>("avatarPicture"); }

  fs::path folder = home() / "agents" / "researcher";
  QQmlEngine engine;
  std::unique_ptr<QQuickWindow> window;
};

// What a string stands for, decided without any file: only a bare name with
// a picture extension (in any case) names a picture.
TEST_F(AgentAvatarTest, AvatarStringsNamePicturesOnlyAsBareImageNames) {
  const std::optional<fs::path> some = fs::path("/agents/x");
  struct Case {
    std::string avatar;
    std::optional<fs::path> folder;
    std::string text;
    bool triesPicture;
    std::optional<fs::path> file;
  } cases[] = {
      {"\xF0\x9F\xA6\x8A", some, "\xF0\x9F\xA6\x8A", false, std::nullopt},
      {"face.png", some, robot, true, fs::path("/agents/x/face.png")},
      {"FACE.JPG", some, robot, true, fs::path("/agents/x/FACE.JPG")},
      {"face.png", std::nullopt, robot, true, std::nullopt},
      {"pics/face.png", some, "pics/face.png", false, std::nullopt},
      {"png", some, "png", false, std::nullopt},
      {"", some, robot, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto look = avatarLook(c.avatar, c.folder, robot);
    EXPECT_EQ(look.text, c.text) << c.avatar;
    EXPECT_EQ(look.triesPicture, c.triesPicture) << c.avatar;
    EXPECT_EQ(look.file, c.file) << c.avatar;
  }
}

// Bytes that decode win over the file; bytes that do not give way to it; a
// file above 512 KiB, a missing one and no folder give nothing.
TEST_F(AgentAvatarTest, PicturesComeFromBytesFirstThenFromSmallFiles) {
  write("face.png", TestSupport::pngFile(8, 8, 0x0000FFFFu));
  const auto bytes = TestSupport::pngFile(4, 4, 0xFF0000FFu);
  const auto fromBytes = readAvatarPicture(bytes, folder / "face.png");
  ASSERT_FALSE(fromBytes.isNull());
  EXPECT_EQ(fromBytes.width(), 4);
  EXPECT_EQ(fromBytes.pixelColor(0, 0).red(), 255);

  const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
  const auto fromFile = readAvatarPicture(junk, folder / "face.png");
  ASSERT_FALSE(fromFile.isNull());
  EXPECT_EQ(fromFile.width(), 8);
  EXPECT_EQ(fromFile.pixelColor(0, 0).blue(), 255);

  const auto large = noisePNG(420);
  ASSERT_GT(large.size(), 600u * 1024);
  write("large.png", large);
  EXPECT_TRUE(readAvatarPicture({}, folder / "large.png").isNull());
  EXPECT_TRUE(readAvatarPicture({}, folder / "missing.png").isNull());
  EXPECT_TRUE(readAvatarPicture({}, std::nullopt).isNull());
  write("broken.png", junk);
  EXPECT_TRUE(readAvatarPicture({}, folder / "broken.png").isNull());
}

// A picture is kept by path, size and modification time: a file changed in
// place is read again.
TEST_F(AgentAvatarTest, AChangedFileIsReadAgain) {
  write("face.png", TestSupport::pngFile(8, 8, 0x0000FFFFu));
  EXPECT_EQ(readAvatarPicture({}, folder / "face.png").pixelColor(0, 0).blue(), 255);
  const auto before = fs::last_write_time(folder / "face.png");
  write("face.png", TestSupport::pngFile(8, 8, 0xFF0000FFu));
  fs::last_write_time(folder / "face.png", before + std::chrono::seconds(2));
  const auto again = readAvatarPicture({}, folder / "face.png");
  EXPECT_EQ(again.pixelColor(0, 0).red(), 255);
  EXPECT_EQ(again.pixelColor(0, 0).blue(), 0);
}

// An emoji is drawn as text and looks for no file; a 40 KiB picture shows
// at 1.2 × size with corners of 0.25 × size; 600 KiB and no folder fall back.
TEST_F(AgentAvatarTest, TheItemDrawsTextUntilAPictureArrives) {
  auto* emoji = show(folderProperty() + "avatar: \"\xF0\x9F\xA6\x8A\"; size: 44");
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->property("shownText").toString().toStdString(), "\xF0\x9F\xA6\x8A");
  EXPECT_EQ(picture(emoji)->property("reads").toInt(), 0);

  const auto face = noisePNG(108);
  ASSERT_GT(face.size(), 38u * 1024);
  ASSERT_LT(face.size(), 44u * 1024);
  write("face.png", face);
  auto* image = show(folderProperty() + "avatar: \"face.png\"; size: 40");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->property("shownText").toString().toStdString(), robot) << "the fallback shows until it arrives";
  ASSERT_TRUE(processEventsUntil([&] { return image->property("showsPicture").toBool(); }));
  EXPECT_DOUBLE_EQ(image->width(), 48);
  EXPECT_DOUBLE_EQ(picture(image)->property("cornerRadius").toDouble(), 10);
  // The corner is cut off, the middle is drawn.
  const QImage grabbed = window->grabWindow();
  const QPointF origin = image->mapToScene({0, 0});
  const qreal ratio = grabbed.devicePixelRatio();
  const QColor corner =
      grabbed.pixelColor(static_cast<int>((origin.x() + 0.5) * ratio), static_cast<int>((origin.y() + 0.5) * ratio));
  const QColor windowColour = grabbed.pixelColor(0, 0);
  EXPECT_EQ(corner, windowColour);
  const QColor middle =
      grabbed.pixelColor(static_cast<int>((origin.x() + 24) * ratio), static_cast<int>((origin.y() + 24) * ratio));
  EXPECT_NE(middle, windowColour);

  const auto large = noisePNG(420);
  write("large.png", large);
  auto* tooLarge = show(folderProperty() + "avatar: \"large.png\"; size: 40");
  ASSERT_TRUE(processEventsUntil([&] { return !picture(tooLarge)->property("loading").toBool(); }));
  EXPECT_FALSE(tooLarge->property("showsPicture").toBool());
  EXPECT_EQ(tooLarge->property("shownText").toString().toStdString(), robot);

  auto* noFolder = show("avatar: \"face.png\"; size: 40");
  EXPECT_EQ(picture(noFolder)->property("reads").toInt(), 0);
  EXPECT_EQ(noFolder->property("shownText").toString().toStdString(), robot);
}

// A FIFO where the picture should be is refused without opening it: the
// fallback shows and the window keeps answering meanwhile.
TEST_F(AgentAvatarTest, AFifoNamedLikeAPictureFallsBackWithoutBlocking) {
  ASSERT_EQ(::mkfifo((folder / "face.png").c_str(), 0600), 0);
  auto* avatar = show(folderProperty() + "avatar: \"face.png\"; size: 40; fallback: \"A\"");
  ASSERT_TRUE(avatar);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(1);
  ASSERT_TRUE(processEventsUntil([&] { return !picture(avatar)->property("loading").toBool(); }, 3000));
  EXPECT_TRUE(processEventsUntil([&] { return ticks >= 3; }, 1000)) << "the event loop keeps running";
  EXPECT_FALSE(avatar->property("showsPicture").toBool());
  EXPECT_EQ(avatar->property("shownText").toString(), "A");
  // Straight away off the main thread as well.
  EXPECT_TRUE(readAvatarPicture({}, folder / "face.png").isNull());
}

}  // namespace
