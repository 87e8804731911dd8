// What an offline page preview may load, over real folders: files beside the
// page and below it, never another scheme, another folder, or a way out of
// the folder by "..", an encoded "..", a look-alike folder name or a link.
#include <Orvane/preview/OfflineHTML.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using Orvane::OfflineHTML::allowsLoad;
using Orvane::OfflineHTML::localFile;

TEST(OfflineHTML, FileURLsNameLocalPaths) {
  EXPECT_EQ(localFile("file:///tmp/a%20b/page.html"), fs::path("/tmp/a b/page.html"));
  EXPECT_EQ(localFile("FILE://localhost/tmp/p.html?x=1#top"), fs::path("/tmp/p.html"));
  for (const char* other : {"http://127.0.0.1/p.html", "https://example.com/", "data:text/html,hi", "about:blank",
                            "blob:file:///x", "file://server/share/p.html", "file:relative.html", "file:///a%00b",
                            "file:///bad%zz", "qrc:/p.html", "", "/tmp/p.html"}) {
    EXPECT_EQ(localFile(other), std::nullopt) << other;
  }
}

TEST(OfflineHTML, OnlyFilesInsideThePagesFolder) {
  TestSupport::TempDirectory dir;
  const fs::path site = dir.path() / "site";
  for (const char* name : {"site/page.html", "site/pic.png", "site/css/style.css", "secret.txt", "site-evil/x.png"}) {
    fs::create_directories((dir.path() / name).parent_path());
    std::ofstream(dir.path() / name) << "x";
  }
  fs::create_symlink(dir.path() / "secret.txt", site / "link-out.txt");
  fs::create_symlink(site / "pic.png", dir.path() / "outside-link-in.png");
  const std::string root = "file://" + dir.path().string();
  const std::string page = root + "/site/page.html";

  struct Case {
    std::string request;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {page, true},
           {root + "/site/pic.png", true},
           {root + "/site/css/style.css", true},
           {root + "/site/missing.png", true},  // not there: the load fails on its own
           {root + "/site/css/../pic.png", true},
           {root + "/site/../secret.txt", false},
           {root + "/site/%2e%2e/secret.txt", false},
           {root + "/secret.txt", false},
           {root + "/site-evil/x.png", false},
           {root + "/site/link-out.txt", false},
           {root + "/outside-link-in.png", true},  // what it reads lies inside the folder
           {"file:///etc/passwd", false},
           {"http://127.0.0.1:8080/pic.png", false},
           {"https://example.com/pic.png", false},
           {"data:image/png;base64,AAAA", false},
       }) {
    EXPECT_EQ(allowsLoad(c.request, page), c.allowed) << c.request;
  }
  // A page that is no local file allows nothing.
  EXPECT_FALSE(allowsLoad(root + "/site/pic.png", "https://example.com/page.html"));
}

}  // namespace
