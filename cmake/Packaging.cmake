# The Debian package (`cpack -G DEB` in a configured build folder): the
# program, the helper in share/orvane/helpers, the desktop entry, the icon and
# the resources, as `cmake --install` lays them out under /usr. Its
# dependencies are the run-time packages of scripts/deps.d: the libraries the
# binaries link (found by dpkg-shlibdeps) and the programs, QML modules and
# fonts the application uses while it runs.
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_CONTACT "Orvane <orvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Run large language models on your own computer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(ORVANE_RUNTIME_PACKAGES
    # the agent's sandbox and shell, revealing files, the project search
    bubblewrap zsh xdg-utils ripgrep
    # the views
    qt6-qpa-plugins qml6-module-qtquick qml6-module-qtqml qml6-module-qtqml-models
    qml6-module-qtqml-workerscript qml6-module-qtquick-controls qml6-module-qtquick-templates
    qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtquick-dialogs
    qml6-module-qt-labs-folderlistmodel qml6-module-qtquick-shapes fonts-dejavu-core fonts-noto-color-emoji
    # text from pictures and old Word files; engine archives
    tesseract-ocr-eng antiword libarchive-tools)
list(JOIN ORVANE_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# Formulas are typeset by MathJax through Node.js; web pages in previews
# show through the web engine where it is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nodejs, qml6-module-qtwebengine")
include(CPack)
