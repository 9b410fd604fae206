pragma Singleton
import QtQuick

// The colour of an activity-log line, from the marker symbols it contains;
// the first row of markers found anywhere in the line decides.
QtObject {
    readonly property var rows: [
        { markers: ["\u274C", "\u26D4"], color: Theme.danger },
        { markers: ["\u26A0\uFE0F"], color: Theme.warn },
        { markers: ["\u2705", "\u{1F389}", "\u2713"], color: Theme.ok },
        { markers: ["\u{1F4E6}", "\u{1F9F9}", "\u{1F50C}", "\u{1F3C1}", "\u{1F50E}", "\u{1F4BE}", "\u{1F50D}"],
          color: Theme.accent }
    ]

    function color(line: string): color {
        for (const row of rows) {
            if (row.markers.some(m => line.includes(m)))
                return row.color
        }
        return Theme.textDim
    }
}
