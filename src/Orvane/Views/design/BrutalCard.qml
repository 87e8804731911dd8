// A card: a surface with rounded corners and a 2-point border.
import QtQuick

BrutalSurface {
    shape: "rounded"
    cornerRadius: 12
    shadow: 4
    lineWidth: 2
}
