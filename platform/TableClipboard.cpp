#include "TableClipboard.h"

#include <QMimeData>
#include <algorithm>

namespace {
QString TabSeparatedCell(const QString& text) {
    static const QString kNeedQuotes = QStringLiteral("\t\r\n\"");
    if (std::none_of(text.begin(), text.end(),
                     [](QChar character) { return kNeedQuotes.contains(character); })) {
        return text;
    }
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// HTML folds a run of blanks into one; a blank written as a character reference after another
// blank is kept by the spreadsheets that read the table.
QString HtmlCellText(const QString& text) {
    QString html;
    html.reserve(text.size() + text.size() / 8);
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar character = text.at(at);
        switch (character.unicode()) {
            case '<':
                html += QStringLiteral("&lt;");
                break;
            case '>':
                html += QStringLiteral("&gt;");
                break;
            case '&':
                html += QStringLiteral("&amp;");
                break;
            case '"':
                html += QStringLiteral("&quot;");
                break;
            case '\r':
                if (at + 1 < text.size() && text.at(at + 1) == QLatin1Char('\n')) {
                    ++at;
                }
                html += QStringLiteral("<br>");
                break;
            case '\n':
                html += QStringLiteral("<br>");
                break;
            case ' ':
                html += at > 0 && text.at(at - 1) == QLatin1Char(' ') ? QStringLiteral("&#32;")
                                                                      : QStringLiteral(" ");
                break;
            default:
                html += character;
        }
    }
    return html;
}

void AppendHtmlRow(QString& html, const QStringList& cells, QLatin1StringView tag) {
    html += QStringLiteral("<tr>");
    for (const QString& cell : cells) {
        // The first is LibreOffice's mark of a text cell, the second Excel's.
        html += QLatin1Char('<') + tag +
                QStringLiteral(" sdnum=\"1033;0;@\" style=\"mso-number-format:'\\@'\">") +
                HtmlCellText(cell) + QStringLiteral("</") + tag + QLatin1Char('>');
    }
    html += QStringLiteral("</tr>\n");
}
}  // namespace

QString TabSeparatedText(const TextTable& table) {
    QString text;
    for (const QStringList& row : table) {
        for (qsizetype cell = 0; cell < row.size(); ++cell) {
            if (cell > 0) {
                text += QLatin1Char('\t');
            }
            text += TabSeparatedCell(row.at(cell));
        }
        text += QLatin1Char('\n');
    }
    return text;
}

QString HtmlTable(const TextTable& table) {
    QString html =
        QStringLiteral("<html><head><meta charset=\"utf-8\"></head><body>\n<table border=\"1\">\n");
    for (qsizetype row = 0; row < table.size(); ++row) {
        AppendHtmlRow(html, table.at(row),
                      row == 0 ? QLatin1StringView("th") : QLatin1StringView("td"));
    }
    html += QStringLiteral("</table>\n</body></html>\n");
    return html;
}

std::unique_ptr<QMimeData> TableMimeData(const TextTable& table) {
    auto data = std::make_unique<QMimeData>();
    data->setText(TabSeparatedText(table));
    data->setHtml(HtmlTable(table));
    return data;
}
