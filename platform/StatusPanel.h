#pragma once

#include <QElapsedTimer>
#include <QFrame>
#include <QTimer>
#include <chrono>

// One text panel of a status bar: a sunken frame with a line of text, sized to its text like a
// label. Its painting can be paced: a folder search changes the text for every folder, far more
// often than painting it is worth, and what the user sees must still keep up with it.
class StatusPanel : public QFrame {
    Q_OBJECT
public:
    explicit StatusPanel(QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

    // From now on a new text is painted at once when the panel was last painted at least
    // `interval` ago, and otherwise by a timer as soon as the interval is up. The painting is
    // synchronous, so it does not wait for the window's next round of events.
    void PaintAtMostEvery(std::chrono::milliseconds interval);
    // Every new text is painted with the window's next painting, as a label's is. The default.
    void PaintEveryChange();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int Indent() const;

    QString text_;
    std::chrono::milliseconds interval_{0};
    QElapsedTimer sincePainted_;
    QTimer pendingPaint_;
};
