#include "TableClipboard.h"

#include <QMimeData>
#include <algorithm>

namespace {
void AppendTabSeparatedCell(QString& text, const QString& cell) {
    const bool quoted = std::any_of(cell.begin(), cell.end(), [](QChar character) {
        return character == QLatin1Char('\t') || character == QLatin1Char('\r') ||
               character == QLatin1Char('\n') || character == QLatin1Char('"');
    });
    if (!quoted) {
        text += cell;
        return;
    }
    text += QLatin1Char('"');
    for (QChar character : cell) {
        if (character == QLatin1Char('"')) {
            text += QLatin1Char('"');
        }
        text += character;
    }
    text += QLatin1Char('"');
}

// What stands for a character of a cell in HTML: a null view for the character itself, an empty
// one for nothing. HTML folds a run of blanks into one; a blank written as a character reference
// after another blank is kept by the spreadsheets that read the table.
QLatin1StringView HtmlReplacement(QStringView cell, qsizetype at) {
    switch (cell.at(at).unicode()) {
        case '<':
            return QLatin1StringView("&lt;");
        case '>':
            return QLatin1StringView("&gt;");
        case '&':
            return QLatin1StringView("&amp;");
        case '"':
            return QLatin1StringView("&quot;");
        case '\n':
            return QLatin1StringView("<br>");
        case '\r':  // alone, or the first of CR LF, whose LF then stands for it
            return at + 1 < cell.size() && cell.at(at + 1) == QLatin1Char('\n')
                       ? QLatin1StringView("")
                       : QLatin1StringView("<br>");
        case ' ':
            return at > 0 && cell.at(at - 1) == QLatin1Char(' ') ? QLatin1StringView("&#32;")
                                                                 : QLatin1StringView();
        default:
            return {};
    }
}

// The cell's text in runs: the characters that stand for themselves at once.
void AppendHtmlCellText(QString& html, QStringView cell) {
    qsizetype runStart = 0;
    for (qsizetype at = 0; at < cell.size(); ++at) {
        const QLatin1StringView replacement = HtmlReplacement(cell, at);
        if (replacement.data() == nullptr) {
            continue;
        }
        html += cell.mid(runStart, at - runStart);
        html += replacement;
        runStart = at + 1;
    }
    html += cell.mid(runStart);
}

// Each cell carries LibreOffice's mark of a text cell, which it reads on cells only.
void AppendHtmlRow(QString& html, const QStringList& cells, QLatin1StringView tag) {
    html += QLatin1StringView("<tr>");
    for (const QString& cell : cells) {
        html += QLatin1Char('<');
        html += tag;
        html += QLatin1StringView(" sdnum=\"1033;0;@\">");
        AppendHtmlCellText(html, cell);
        html += QLatin1StringView("</");
        html += tag;
        html += QLatin1Char('>');
    }
    html += QLatin1StringView("</tr>\n");
}
}  // namespace

QString TabSeparatedText(const TextTable& table) {
    QString text;
    for (const QStringList& row : table) {
        for (qsizetype cell = 0; cell < row.size(); ++cell) {
            if (cell > 0) {
                text += QLatin1Char('\t');
            }
            AppendTabSeparatedCell(text, row.at(cell));
        }
        text += QLatin1Char('\n');
    }
    return text;
}

QString HtmlTable(const TextTable& table) {
    // Excel takes its marks from the style sheet: every cell is text, and a line break stays
    // inside its cell.
    QString html = QStringLiteral(
        "<html><head><meta charset=\"utf-8\">\n"
        "<style>td, th { mso-number-format: \"\\@\"; } br { mso-data-placement: same-cell; }"
        "</style>\n</head><body>\n<table border=\"1\">\n");
    for (qsizetype row = 0; row < table.size(); ++row) {
        AppendHtmlRow(html, table.at(row),
                      row == 0 ? QLatin1StringView("th") : QLatin1StringView("td"));
    }
    html += QLatin1StringView("</table>\n</body></html>\n");
    return html;
}

std::unique_ptr<QMimeData> TableMimeData(const TextTable& table) {
    // Kept as UTF-8, which is what the system's clipboard hands on, in half the room of the
    // strings for the mostly ASCII texts of a list.
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("text/plain"), TabSeparatedText(table).toUtf8());
    data->setData(QStringLiteral("text/html"), HtmlTable(table).toUtf8());
    return data;
}
