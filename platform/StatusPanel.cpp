#include "StatusPanel.h"

#include <QPainter>
#include <QStyle>

StatusPanel::StatusPanel(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pendingPaint_.setSingleShot(true);
    connect(&pendingPaint_, &QTimer::timeout, this, [this] { repaint(); });
}

void StatusPanel::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    setAccessibleName(text);  // what a screen reader reads of the panel
    // A panel held at a fixed size lays nothing out again.
    updateGeometry();
    if (interval_.count() == 0) {
        update();
        return;
    }
    if (pendingPaint_.isActive()) {
        return;
    }
    const qint64 sincePainted =
        sincePainted_.isValid() ? sincePainted_.elapsed() : qint64(interval_.count());
    if (sincePainted >= interval_.count()) {
        repaint();
    } else {
        pendingPaint_.start(static_cast<int>(interval_.count() - sincePainted));
    }
}

void StatusPanel::PaintAtMostEvery(std::chrono::milliseconds interval) {
    interval_ = interval;
}

void StatusPanel::PaintEveryChange() {
    interval_ = std::chrono::milliseconds(0);
    if (pendingPaint_.isActive()) {
        // The stopped timer still owed a painting of the latest text, which update() takes over.
        pendingPaint_.stop();
        update();
    }
}

// Room between the frame and the text, as a framed label keeps it.
int StatusPanel::Indent() const {
    return fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2;
}

QSize StatusPanel::sizeHint() const {
    const QMargins margins = contentsMargins();
    return QSize(
        fontMetrics().horizontalAdvance(text_) + 2 * Indent() + margins.left() + margins.right(),
        fontMetrics().height() + margins.top() + margins.bottom());
}

QSize StatusPanel::minimumSizeHint() const {
    return sizeHint();
}

void StatusPanel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect room = contentsRect().adjusted(Indent(), 0, -Indent(), 0);
    style()->drawItemText(&painter, room, Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          text_, foregroundRole());
    // Whatever asked for this painting, the text is on screen now.
    sincePainted_.start();
    pendingPaint_.stop();
}
