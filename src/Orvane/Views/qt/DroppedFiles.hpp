// The files that a drop or a paste carries: the local file URLs of its MIME
// data, in order, and, when pictures are wanted, a picture on the clipboard
// (a screenshot, an image copied from a page) written as a fresh PNG file into
// the user's private pasted-pictures folder.
#pragma once

#include <QList>
#include <QUrl>

class QMimeData;

namespace OrvaneCore {
struct PastedPictures;
}

namespace OrvaneViews {

// File URLs first (local files only; other URLs give nothing), then, with
// `includingPictures`, the picture of the data when it has one. A picture that
// cannot be decoded, is larger than the pixel cap or cannot be written is
// skipped. Pictures go to the pasted-pictures folder of the current user.
QList<QUrl> fileURLs(const QMimeData& data, bool includingPictures);
// The same, with the pictures written into the given folder.
QList<QUrl> fileURLs(const QMimeData& data, bool includingPictures, const OrvaneCore::PastedPictures& pictures);

}  // namespace OrvaneViews
